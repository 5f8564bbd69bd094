// "data" layers hold nothing: the graph hands the caller's tensor onwards.
#include "layers/input_layer.h"

namespace kivo {

bool InputLayer::ParseParams(ConfigParser& record) {
  Layer::ParseParams(record);
  output_shapes.assign(1, DeclaredShape(record.get_input()));
  input_shapes.clear();
  return true;
}

bool InputLayer::Forward(std::vector<Tensor*>&, std::vector<Tensor*>&, const LayerOption&) {
  return true;
}

bool InputLayer::InitMaxOutput(std::vector<Tensor*>&, std::vector<Tensor*>&, const LayerOption&) {
  return true;
}

}  // namespace kivo

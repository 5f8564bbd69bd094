// The reshape layer: a view of the input with the declared shape, the batch
// inferred from the element count.
#include "layers/reshape_layer.h"

#include "layers/data_movement.h"

namespace kivo {

bool ReshapeLayer::ParseParams(ConfigParser& record) {
  Layer::ParseParams(record);
  single_io = true;
  const std::vector<int> output = record.get_output();
  for (int v : output)
    if (v < 1) return false;
  // An empty declared input: the graph leaves the incoming shape alone.
  input_shapes.assign(1, ShapeType{});
  output_shapes.assign(1, DeclaredShape(output));
  return true;
}

bool ReshapeLayer::Forward(const Tensor& input, Tensor& output, const LayerOption&) {
  if (output_shapes.empty()) return false;
  MakeView(input, output);
  // A count the declared item does not divide keeps the view at the
  // input's shape.
  return output.SetShape(output_shapes[0]) == 0;
}

bool ReshapeLayer::InitMaxOutput(const Tensor& input, Tensor& output, const LayerOption& opt) {
  // Planning succeeds whatever the shape gave: the run reports it.
  Forward(input, output, opt);
  return true;
}

}  // namespace kivo

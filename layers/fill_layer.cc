// The fill layer writes its elements once, while planning; runs reshape only.
#include "layers/fill_layer.h"

#include <cstring>

#include "layers/data_movement.h"
#include "layers/typed_scalar.h"

namespace kivo {

FillLayer::~FillLayer() {
  fill_value.Release();
}

bool FillLayer::ParseParams(ConfigParser& record) {
  Layer::ParseParams(record);
  if (!ParseDataTypeName(record.get_dtype(), &fill_dtype)) return false;
  fill_esize = DataTypeSize(fill_dtype);
  const std::vector<int> out = record.get_output();
  const std::vector<float> value = record.get_const();
  if (out.empty() || value.empty()) return false;
  for (int v : out)
    if (v < 1) return false;
  output_shapes.assign(1, DeclaredShape(out));
  return MakeTypedScalar(value[0], fill_dtype, fill_value);
}

bool FillLayer::InitMaxOutput(std::vector<Tensor*>& inputs, std::vector<Tensor*>& outputs,
                              const LayerOption&) {
  if (inputs.empty() || outputs.empty()) return false;
  const Tensor& x = *inputs[0];
  Tensor& t = *outputs[0];
  if (!HasUnitSize(fill_esize)) return false;
  if (!t.Create(x.shape, fill_dtype, nullptr)) return false;
  const int64_t n = t.numel();
  char* dst = static_cast<char*>(t.data);
  for (int64_t i = 0; i < n; ++i) std::memcpy(dst + i * fill_esize, fill_value.data, fill_esize);
  filled_elements = n;
  return true;
}

bool FillLayer::Forward(std::vector<Tensor*>& inputs, std::vector<Tensor*>& outputs,
                        const LayerOption&) {
  if (inputs.empty() || outputs.empty()) return false;
  const Tensor& x = *inputs[0];
  Tensor& t = *outputs[0];
  // The block was filled at the planned size; a larger input would make
  // the output claim elements past it.
  if (x.numel() > filled_elements) return false;
  t.shape = x.shape;
  t.InitStrides();
  return true;
}

}  // namespace kivo

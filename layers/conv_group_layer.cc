// Grouped 2-D convolution: per item, each group through its own sub-layer.
#include "layers/conv_group_layer.h"

#include <string>

#include "layers/conv_geometry.h"
#include "runtime/common.h"

namespace kivo {

bool ConvGroupLayer::ParseParams(ConfigParser& record) {
  if (!ConvLayer::ParseParams(record)) return false;
  sub_layers.clear();
  // ConvLayer::ParseParams has checked that g divides C and N.
  group_in_c = in_c / group;
  group_out_c = out_c / group;
  in_group_size = group_in_c * in_h * in_w;
  out_group_size = group_out_c * out_h * out_w;
  group_weights_size =
      group_in_c * group_out_c * kernel_h * kernel_w + (has_bias ? group_out_c : 0);

  // Each group is an ungrouped convolution over Cg -> Ng channels without
  // an activation of its own.
  record.SetValue("group", "1");
  record.SetValue("input", std::to_string(group_in_c) + " " + std::to_string(in_h) + " " +
                               std::to_string(in_w));
  record.SetValue("kernel", std::to_string(group_out_c) + " " + std::to_string(kernel_h) + " " +
                                std::to_string(kernel_w));
  record.SetValue("activation", "");
  for (int i = 0; i < group; ++i) {
    std::unique_ptr<Layer> made(ConvLayer::ParseSubLayer(record));
    auto* sub = dynamic_cast<ConvNormalLayer*>(made.get());
    if (sub == nullptr) return false;
    made.release();
    sub_layers.emplace_back(sub);
    if (!sub->ParseParams(record)) return false;
  }
  return true;
}

bool ConvGroupLayer::Init() {
  // A sub-layer that could not pack its weights fails the load.
  for (size_t i = 0; i < sub_layers.size(); ++i) {
    sub_layers[i]->SetWeights(weights ? weights + i * group_weights_size : nullptr);
    if (!sub_layers[i]->Init()) return false;
  }
  return true;
}

bool ConvGroupLayer::CommitWeights() {
  for (size_t i = 0; i < sub_layers.size(); ++i) {
    sub_layers[i]->SetWeights(weights ? weights + i * group_weights_size : nullptr);
    if (!sub_layers[i]->CommitWeights()) return false;
  }
  return true;
}

ScratchList ConvGroupLayer::Scratch() const {
  // One sub-layer's need for one item; the groups take it in turn.
  if (sub_layers.empty()) return ScratchList().Add(-1);
  return sub_layers[0]->Scratch();
}

bool ConvGroupLayer::InitMaxOutput(const Tensor& input, Tensor& output, const LayerOption& opt) {
  if (!PlanScratch(opt, Scratch())) return false;
  return ConvLayer::InitMaxOutput(input, output, opt);
}

bool ConvGroupLayer::Forward(const Tensor& input, Tensor& output, const LayerOption& opt) {
  if (input.dtype != kDataTypeFloat32) return false;
  if (input.shape.ndim < 1 || !ShapeOutput(input, output)) return false;
  const int64_t batch = input.shape.dims[0];
  if (batch < 1) return true;
  if (sub_layers.size() != static_cast<size_t>(group)) return false;
  // One scratch block serves every group of every item in turn.
  ScratchTaker take(opt, Scratch());
  if (!take.ok()) return false;
  const int64_t si = input.strides.dims[1], so = output.strides.dims[1];
  const float* in = input.ptr<float>();
  float* out = output.ptr<float>();
  for (int64_t b = 0; b < batch; ++b) {
    for (int64_t i = 0; i < group; ++i) {
      ConvNormalLayer* sub = sub_layers[i].get();
      float* o = out + b * so + i * int64_t{out_group_size};
      sub->Compute(in + b * si + i * int64_t{in_group_size}, in_group_size, o, out_group_size, 1,
                   take);
    }
  }
  ApplyActivation(out, batch, so);
  return true;
}

}  // namespace kivo

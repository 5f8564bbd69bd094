// The fully connected layer: rows of I inputs times a prepacked O x I matrix,
// plus bias, plus a fused activation per row.
#include "layers/fc_layer.h"

#include "kernels/pack_a.h"
#include "runtime/common.h"

namespace kivo {

bool FCLayer::ParseParams(ConfigParser& record) {
  Layer::ParseParams(record);
  single_io = true;
  input_shapes.resize(1);
  output_shapes.resize(1);

  // A record without the widths, with a width below 1 or a negative
  // "share_layer" cannot be sized: refused.
  const std::vector<int> input = record.get_input();
  const std::vector<int> kernel = record.get_kernel();
  if (input.empty() || kernel.empty()) return false;
  const int I = input[0], O = kernel[0];
  share_layer = record.get_share_layer();
  if (I < 1 || O < 1 || share_layer < 0) return false;
  // The kernels index the matrix and its panels with int.
  if (SizeProduct32({static_cast<int64_t>(RoundUp(static_cast<uint64_t>(O), 32)), I}) < 0)
    return false;
  // The output item [S, O] is a tensor with int32 strides.
  if (SizeProduct32({share_layer, O}) < 0) return false;

  input_shapes[0] = MakeShape({-1, I});
  output_shapes[0] = share_layer == 0 ? MakeShape({-1, O}) : MakeShape({-1, share_layer, O});
  weight_shape = MakeShape({O, I});

  has_bias = record.get_bias();
  ParseFusedActivation(record, act_type, act_fn, act_param);
  act_param.shape = MakeShape({O});
  quant = ParseWeightStorage(record.get_quant());
  return true;
}

uint64_t FCLayer::GetWeightsSize() {
  const uint64_t O = static_cast<uint64_t>(weight_shape.dims[0]);
  const uint64_t n = O * static_cast<uint64_t>(weight_shape.dims[1]);
  return MatrixSlots(quant, n) + (has_bias ? O : 0);
}

uint64_t FCLayer::GetPackedWeightsSize() {
  const int M = share_layer > 1 ? share_layer : 1;
  return PackedSlots(quant, M, weight_shape.dims[0], weight_shape.dims[1]);
}

bool FCLayer::Pack() {
  const int M = share_layer > 1 ? share_layer : 1;
  // A failed commit changes nothing: the packed copy keeps its old bytes.
  const bool ok = CommitMatrix(quant, M, weight_shape.dims[0], weight_shape.dims[1],
                               share_layer != 0, false, weights, private_pool, Fields());
  committed = committed || ok;
  return ok;
}

bool FCLayer::Init() {
  committed = false;
  if (!TakePackedSlice(share_pool, private_pool, GetPackedWeightsSize() * 4, packed_home,
                       packed_weights))
    return false;
  // "float16" loads without a packed copy (its Forward refuses); every other
  // kind must pack, or Forward would multiply bytes never written.
  if (quant == kStoreFloat16) return true;
  return Pack();
}

bool FCLayer::CommitWeights() {
  // A host commit never rewrites the shared buffer that other instances
  // are reading: the layer moves to its own block first.
  if (packed_home.shared &&
      !MovePackedPrivate(private_pool, GetPackedWeightsSize() * 4, packed_home, packed_weights))
    return false;
  if (!packed_weights) return false;
  return Pack();
}

ScratchList FCLayer::Scratch(int M) const {
  const int O = weight_shape.dims[0], I = weight_shape.dims[1];
  ScratchList list;
  list.AddFloats(GetPackASize(M, O, I));
  if (quant == kStoreInt8) list.Add(SizeProduct({M, I}));  // the quantised rows
  return list;
}

bool FCLayer::InitMaxOutput(const Tensor& input, Tensor& output, const LayerOption& opt) {
  const int M = input.shape.ndim ? input.shape.dims[0] : 0;
  if (!CreateOutput(0, output, MakeShape({M, weight_shape.dims[0]}), input.dtype, opt))
    return false;
  return PlanScratch(opt, Scratch(M));
}

bool FCLayer::Forward(const Tensor& input, Tensor& output, const LayerOption& opt) {
  if (input.dtype != kDataTypeFloat32) return false;
  if (!committed || !StorageRuns(quant)) return false;
  const int O = weight_shape.dims[0], I = weight_shape.dims[1];
  if (input.shape.ndim < 1) return false;
  const int M = input.shape.dims[0];
  if (M < 0 || input.numel() != static_cast<int64_t>(M) * I) return false;
  const ShapeType shape =
      share_layer == 0 ? MakeShape({M, O}) : MakeShape({M / share_layer, share_layer, O});
  if (!ReshapeOutput(0, output, shape, input.dtype)) return false;

  ScratchTaker scratch(opt, Scratch(M));
  if (!scratch.ok()) return false;
  float* out = output.ptr<float>();
  MultiplyPacked(quant, M, O, I, input.ptr<float>(), scratch.get<float>(0),
                 quant == kStoreInt8 ? scratch.get<unsigned char>(1) : nullptr, Fields(), out);
  if (has_bias)
    for (int64_t r = 0; r < M; ++r)
      for (int j = 0; j < O; ++j) out[r * O + j] += bias[j];
  ApplyFusedActivation(act_fn, &act_param, out, M, O);
  return true;
}

}  // namespace kivo

// The sample layer. Random mode repeats RandomChoice on a row until the
// index has mask 1.0 and a weight of at least const_e; a row where no index
// can qualify, or that takes too many draws, fails the run instead of
// hanging it.
#include "layers/sample_layer.h"

#include "layers/random_draws.h"

namespace kivo {

bool SampleLayer::ParseParams(ConfigParser& record) {
  Layer::ParseParams(record);
  const std::vector<int> input = record.get_input();
  if (input.empty() || input[0] < 1) return false;
  const int K = input[0];
  input_shapes.assign(2, MakeShape({-1, K}));
  output_shapes.assign(1, MakeShape({-1, 1}));
  mode = record.get_type() == "random" ? 0 : 1;
  const_e = record.get_const_e();
  return true;
}

bool SampleLayer::InitMaxOutput(std::vector<Tensor*>& inputs, std::vector<Tensor*>& outputs,
                                const LayerOption& opt) {
  if (inputs.size() != 2 || outputs.size() != 1 || inputs[0]->shape.ndim < 1) return false;
  return CreateOutput(0, *outputs[0], MakeShape({inputs[0]->shape.dims[0], 1}), kDataTypeFloat32,
                      opt);
}

namespace {

// Whether some index of the row can come out of the random choice and
// qualify: mask exactly 1.0, weight >= const_e and above 0.
bool RowCanFinish(const float* w, const float* mask, int32_t K, float const_e) {
  for (int32_t j = 0; j < K; ++j)
    if (mask[j] == 1.0f && w[j] >= const_e && w[j] > 0.0f) return true;
  return false;
}

int32_t GreedyIndex(const float* w, int32_t K) {
  float best = -3.40282347e38f;
  int32_t index = -1;
  for (int32_t k = 0; k < K; ++k)
    if (w[k] > best) best = w[k], index = k;
  return index;
}

}  // namespace

bool SampleLayer::Forward(std::vector<Tensor*>& inputs, std::vector<Tensor*>& outputs,
                          const LayerOption&) {
  if (inputs.size() != 2 || outputs.size() != 1) return false;
  const Tensor& weights = *inputs[0];
  const Tensor& mask = *inputs[1];
  if (weights.dtype != kDataTypeFloat32 || mask.dtype != kDataTypeFloat32) return false;
  if (weights.shape.ndim != 2 || mask.numel() != weights.numel()) return false;
  if (mode != 0 && mode != 1) return false;
  const int32_t N = weights.shape.dims[0], K = weights.shape.dims[1];
  if (!ReshapeOutput(0, *outputs[0], MakeShape({N, 1}), kDataTypeFloat32)) return false;
  const float* w = weights.ptr<float>();
  const float* m = mask.ptr<float>();
  float* out = outputs[0]->ptr<float>();

  if (mode == 1) {
    for (int64_t r = 0; r < N; ++r) out[r] = static_cast<float>(GreedyIndex(w + r * K, K));
    return true;
  }
  // One hold for the whole call: its draws are contiguous in the sequence.
  SampleEngineLock lock;
  for (int64_t r = 0; r < N; ++r) {
    const float* row = w + r * K;
    const float* row_mask = m + r * K;
    if (!RowCanFinish(row, row_mask, K, const_e)) return false;
    int64_t draws = 0;
    int32_t j;
    do {
      if (draws++ == kMaxDraws) return false;
      j = RandomChoice(row, K, lock.engine());
    } while (!(row_mask[j] == 1.0f && row[j] >= const_e));
    out[r] = static_cast<float>(j);
  }
  return true;
}

}  // namespace kivo

// The LSTM layer. Per step: G = [x_t | h] x W + bias over all sequences,
// then f and o (one sigmoid over 2H), i (sigmoid), j (tanh), and the cell
// and hidden updates written into the output states.
#include "layers/lstm_layer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kernels/pack_a.h"
#include "kernels/sgemm.h"
#include "layers/activation_table.h"
#include "runtime/common.h"

namespace kivo {

bool LSTMLayer::ParseParams(ConfigParser& record) {
  Layer::ParseParams(record);
  RecurrentSizes sizes;
  if (!ParseRecurrentSizes(record, 4, &sizes)) return false;
  input_size = sizes.input;
  hidden_size = sizes.hidden;
  time_step = sizes.time_step;
  share_layer = sizes.share;
  forget_bias = record.get_forget_bias();
  const int64_t K = static_cast<int64_t>(input_size) + hidden_size;
  concat_size = static_cast<int>(K);
  quant = ParseWeightStorage(record.get_quant());

  const int T = time_step, I = input_size, H = hidden_size, S = share_layer;
  input_shapes = {MakeShape({-1, T, I}), MakeShape({-1, H}), MakeShape({-1, H})};
  if (S == 0)
    output_shapes = {MakeShape({-1, T, H}), MakeShape({-1, H}), MakeShape({-1, H})};
  else
    output_shapes = {MakeShape({-1, S, T, H}), MakeShape({-1, S, H}), MakeShape({-1, S, H})};
  return true;
}

uint64_t LSTMLayer::GetWeightsSize() {
  const uint64_t N = 4 * static_cast<uint64_t>(hidden_size);
  return MatrixSlots(quant, N * static_cast<uint64_t>(concat_size), true) + N;
}

uint64_t LSTMLayer::GetPackedWeightsSize() {
  const int M = share_layer > 1 ? share_layer : 1;
  return PackedSlots(quant, M, 4 * hidden_size, concat_size);
}

bool LSTMLayer::Pack() {
  const int M = share_layer > 1 ? share_layer : 1;
  const bool ok = CommitMatrix(quant, M, 4 * hidden_size, concat_size, share_layer != 0, true,
                               weights, private_pool, Fields());
  committed = committed || ok;
  return ok;
}

bool LSTMLayer::Init() {
  committed = false;
  if (!TakePackedSlice(share_pool, private_pool, GetPackedWeightsSize() * 4, packed_home,
                       packed_weights))
    return false;
  if (quant == kStoreFloat16) return true;  // loads; Forward refuses
  return Pack();
}

bool LSTMLayer::CommitWeights() {
  // Copy on write: never repack into the shared buffer after binding.
  if (packed_home.shared &&
      !MovePackedPrivate(private_pool, GetPackedWeightsSize() * 4, packed_home, packed_weights))
    return false;
  if (!packed_weights) return false;
  return Pack();
}

bool LSTMLayer::Hoisted(int B) const {
  return HoistsInput(quant, B, time_step, 4, hidden_size, input_size);
}

ScratchList LSTMLayer::Scratch(int B) const {
  const int K = concat_size, N = 4 * hidden_size;
  ScratchList list;
  if (hoist_input) {
    // packA (the larger of the two multiplies), the step's gates, the input
    // part of every step's gates.
    const int64_t rows = SizeProduct({B, time_step});
    list.AddFloats(std::max<int64_t>(GetPackASize(B, N, hidden_size),
                                     GetPackASize(static_cast<int>(rows), N, input_size)));
    list.AddFloats(SizeProduct({B, N})).AddFloats(SizeProduct({rows, N}));
    return list;
  }
  list.AddFloats(GetPackASize(B, N, K)).AddFloats(SizeProduct({B, K})).AddFloats(
      SizeProduct({B, N}));
  // "int8": the quantised rows, taken once for the whole call.
  if (quant == kStoreInt8) list.Add(SizeProduct({B, K}));
  return list;
}

bool LSTMLayer::InitMaxOutput(std::vector<Tensor*>& inputs, std::vector<Tensor*>& outputs,
                              const LayerOption& opt) {
  if (inputs.empty() || outputs.size() < 3) return false;
  const Tensor& x = *inputs[0];
  const int B = x.shape.ndim ? x.shape.dims[0] : 0;
  if (!CreateRecurrentOutputs(*this, outputs, 2, B, time_step, hidden_size, x.dtype, opt))
    return false;
  hoist_input = Hoisted(B);
  return PlanScratch(opt, Scratch(B));
}

bool LSTMLayer::Forward(std::vector<Tensor*>& inputs, std::vector<Tensor*>& outputs,
                        const LayerOption& opt) {
  if (inputs.size() < 3 || outputs.size() < 3) return false;
  const Tensor& x = *inputs[0];
  if (x.dtype != kDataTypeFloat32) return false;
  if (!committed || !StorageRuns(quant)) return false;
  const int T = time_step, I = input_size, H = hidden_size, K = concat_size, N = 4 * H;
  if (x.shape.ndim < 1) return false;
  const int B = x.shape.dims[0];
  if (B < 0 || x.numel() != static_cast<int64_t>(B) * T * I) return false;
  // The row and gate buffers are counted in int by the kernels.
  if (SizeProduct32({B, K}) < 0 || SizeProduct32({B, N}) < 0) return false;
  // The caller's states are read at rows b x H for every b below B.
  if (!StateFits(inputs[1], B, H) || !StateFits(inputs[2], B, H)) return false;

  if (!ShapeRecurrentOutputs(*this, outputs, 2, B, T, H, x.dtype)) return false;
  Tensor& y = *outputs[0];
  Tensor& h = *outputs[1];
  Tensor& c = *outputs[2];

  ScratchTaker scratch(opt, Scratch(B));
  if (!scratch.ok()) return false;
  const bool hoisted = hoist_input;
  float* pack_a = scratch.get<float>(0);
  float* xh = hoisted ? nullptr : scratch.get<float>(1);
  float* G = scratch.get<float>(hoisted ? 1 : 2);
  float* gx = hoisted ? scratch.get<float>(2) : nullptr;
  unsigned char* q = quant == kStoreInt8 ? scratch.get<unsigned char>(3) : nullptr;

  const float* xs = x.ptr<float>();
  const float* h0 = inputs[1]->ptr<float>();
  const float* c0 = inputs[2]->ptr<float>();
  float* hs = h.ptr<float>();
  float* cs = c.ptr<float>();
  float* ys = y.ptr<float>();
  const int64_t x_item = static_cast<int64_t>(T) * I, y_item = static_cast<int64_t>(T) * H;
  const MatrixFields f = Fields();
  const float* packed = packed_weights;
  // The x_t part of every step's chains at once: row b * T + t of gx.
  if (hoisted) prepack_sgemm_rows(B * T, N, K, 0, I, false, xs, pack_a, packed, gx);

  for (int t = 0; t < T; ++t) {
    const float* h_prev = t == 0 ? h0 : hs;
    const float* c_prev = t == 0 ? c0 : cs;
    if (hoisted) {
      // Each chain continues over the h part from its x_t part.
      for (int64_t b = 0; b < B; ++b)
        std::memcpy(G + b * N, gx + (b * T + t) * N, sizeof(float) * N);
      prepack_sgemm_rows(B, N, K, I, K, true, h_prev, pack_a, packed, G);
    } else {
      for (int64_t b = 0; b < B; ++b) {
        std::memcpy(xh + b * K, xs + b * x_item + static_cast<int64_t>(t) * I, sizeof(float) * I);
        std::memcpy(xh + b * K + I, h_prev + b * H, sizeof(float) * H);
      }
      MultiplyPacked(quant, B, N, K, xh, pack_a, q, f, G);
    }

    for (int64_t b = 0; b < B; ++b) {
      float* g = G + b * N;
      for (int n = 0; n < N; ++n) g[n] += bias[n];
      float* gi = g;
      float* gj = g + H;
      float* gf = g + 2 * H;
      float* go = g + 3 * H;
      for (int k = 0; k < H; ++k) gf[k] += forget_bias;
      Sigmoid(gf, gf, 2 * static_cast<uint64_t>(H), nullptr);  // f and o together
      Sigmoid(gi, gi, H, nullptr);
      Tanh(gj, gj, H, nullptr);
      float* cb = cs + b * H;
      float* hb = hs + b * H;
      const float* cp = c_prev + b * H;
      for (int k = 0; k < H; ++k) cb[k] = std::fma(gf[k], cp[k], gi[k] * gj[k]);
      Tanh(cb, hb, H, nullptr);
      for (int k = 0; k < H; ++k) hb[k] = hb[k] * go[k];
      std::memcpy(ys + b * y_item + static_cast<int64_t>(t) * H, hb, sizeof(float) * H);
    }
  }
  return true;
}

}  // namespace kivo

// The GRU layer. Per step: [r, u] = sigmoid([x_t | h] x Wg + bg) (two calls
// of H), the reset gate applied in place in the row buffer, n = tanh([x_t |
// r*h] x Wc + bc), h = fma(1 - u, n, u*h).
#include "layers/gru_layer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kernels/pack_a.h"
#include "kernels/sgemm.h"
#include "layers/activation_table.h"
#include "runtime/common.h"

namespace kivo {

// The sizes are parsed first, so a refused record returns before any size of this layer is set.
// Both matrices share the row width K: input 3 and hidden 4 give 7 columns.
bool GRULayer::ParseParams(ConfigParser& record) {
  Layer::ParseParams(record);
  RecurrentSizes sizes;
  if (!ParseRecurrentSizes(record, 2, &sizes)) return false;
  input_size = sizes.input;
  hidden_size = sizes.hidden;
  time_step = sizes.time_step;
  share_layer = sizes.share;
  const int64_t K = static_cast<int64_t>(input_size) + hidden_size;
  concat_size = static_cast<int>(K);
  quant = ParseWeightStorage(record.get_quant());

  const int T = time_step, I = input_size, H = hidden_size, S = share_layer;
  // The -1 stands for the batch. With a nonzero share count S, both outputs gain an S axis right
  // after it.
  input_shapes = {MakeShape({-1, T, I}), MakeShape({-1, H})};
  if (S == 0)
    output_shapes = {MakeShape({-1, T, H}), MakeShape({-1, H})};
  else
    output_shapes = {MakeShape({-1, S, T, H}), MakeShape({-1, S, H})};
  return true;
}

// N bias floats plus the slots of an N x K matrix. Pack steps over the gate block by this same
// sum, so the two must change together.
uint64_t GRULayer::GetWeightSizeMNK(int, int N, int K) {
  const uint64_t n = static_cast<uint64_t>(N) * static_cast<uint64_t>(K);
  return static_cast<uint64_t>(N) + MatrixSlots(quant, n, true);
}

uint64_t GRULayer::GetPackedSizeMNK(int M, int N, int K) {
  return PackedSlots(quant, M, N, K);
}

uint64_t GRULayer::GetWeightsSize() {
  return GetWeightSizeMNK(0, 2 * hidden_size, concat_size) +
         GetWeightSizeMNK(0, hidden_size, concat_size);
}

uint64_t GRULayer::GetPackedWeightsSize() {
  const int M = share_layer > 1 ? share_layer : 1;
  // P1 rounded to 32 slots: both 128-byte slices fit the graph's reservation.
  return RoundUp(GetPackedSizeMNK(M, 2 * hidden_size, concat_size), 32) +
         GetPackedSizeMNK(M, hidden_size, concat_size);
}

// MatrixFields holds references, so what CommitMatrix sets through it lands in the caller's gate
// or candidate members.
bool GRULayer::CommitWeightsMNK(int M, int N, int K, const float* source, void*& weight_data,
                                float*& bias, float*& packed, float& act_scale, float& act_min,
                                float& w_scale) {
  return CommitMatrix(quant, M, N, K, share_layer != 0, true, source, private_pool,
                      MatrixFields{weight_data, bias, packed, act_scale, act_min, w_scale});
}

// Commits the gates first and skips the candidate if they fail. A later failed call returns false
// but leaves committed as it was; Init is what clears it.
bool GRULayer::Pack() {
  const int M = share_layer > 1 ? share_layer : 1;
  const int H = hidden_size, K = concat_size;
  const MatrixFields g = GateFields(), c = CandFields();
  const bool ok1 = CommitWeightsMNK(M, 2 * H, K, weights, g.weight_data, g.bias, g.packed,
                                    g.act_scale, g.act_min, g.w_scale);
  // The candidate block follows the gate bias and matrix. With H = 4 and K = 7, m is the slots of
  // 56 values and the candidate starts at weights + 8 + m. Null weights stay null instead of being
  // offset.
  const uint64_t m = MatrixSlots(quant, 2 * static_cast<uint64_t>(H) * K, true);
  const float* cand_source = weights ? weights + 2 * static_cast<uint64_t>(H) + m : nullptr;
  const bool ok2 = ok1 && CommitWeightsMNK(M, H, K, cand_source, c.weight_data, c.bias, c.packed,
                                           c.act_scale, c.act_min, c.w_scale);
  committed = committed || (ok1 && ok2);
  return ok1 && ok2;
}

// Takes the gate slice, then the candidate slice, both sized in bytes (4 per slot), and packs into
// them. Float16 returns before Pack, so committed stays false and Forward stops at that check.
bool GRULayer::Init() {
  committed = false;
  const int M = share_layer > 1 ? share_layer : 1;
  const uint64_t p1 = GetPackedSizeMNK(M, 2 * hidden_size, concat_size);
  const uint64_t p2 = GetPackedSizeMNK(M, hidden_size, concat_size);
  if (!TakePackedSlice(share_pool, private_pool, 4 * p1, gate_home, gate_packed) ||
      !TakePackedSlice(share_pool, private_pool, 4 * p2, cand_home, cand_packed))
    return false;
  if (quant == kStoreFloat16) return true;  // loads; Forward refuses
  return Pack();
}

// Both slices are moved before anything is packed, so a failed move returns with neither matrix
// repacked.
bool GRULayer::CommitWeights() {
  const int M = share_layer > 1 ? share_layer : 1;
  const uint64_t p1 = GetPackedSizeMNK(M, 2 * hidden_size, concat_size);
  const uint64_t p2 = GetPackedSizeMNK(M, hidden_size, concat_size);
  // Copy on write: the shared buffer is never repacked after binding.
  if (!MovePackedPrivate(private_pool, 4 * p1, gate_home, gate_packed) ||
      !MovePackedPrivate(private_pool, 4 * p2, cand_home, cand_packed))
    return false;
  if (!gate_packed || !cand_packed) return false;
  return Pack();
}

bool GRULayer::Hoisted(int B) const {
  return HoistsInput(quant, B, time_step, 3, hidden_size, input_size);
}

// The order of the Add calls is the block index Forward passes to scratch.get, so change both
// together. The layout follows hoist_input, not the batch given here. Block 4 holds the quantised
// rows for int8 but the gates' x parts when hoisted.
ScratchList GRULayer::Scratch(int B) const {
  const int H = hidden_size, K = concat_size;
  ScratchList list;
  if (hoist_input) {
    // packA (the largest multiply), the reset state r x h, the step's gates
    // and candidate, then the x parts of all steps' gates and candidates.
    const int64_t rows = SizeProduct({B, time_step});
    list.AddFloats(std::max<int64_t>(GetPackASize(B, 2 * H, H),
                                     GetPackASize(static_cast<int>(rows), 2 * H, input_size)));
    list.AddFloats(SizeProduct({B, H}));
    list.AddFloats(SizeProduct({B, 2, H})).AddFloats(SizeProduct({B, H}));
    // One row per sequence and step: B = 2, T = 3, H = 4 give 6 rows, so 48 floats for the gates
    // and 24 for the candidates.
    list.AddFloats(SizeProduct({rows, 2, H})).AddFloats(SizeProduct({rows, H}));
    return list;
  }
  list.AddFloats(GetPackASize(B, 2 * H, K)).AddFloats(SizeProduct({B, K}));
  list.AddFloats(SizeProduct({B, 2, H})).AddFloats(SizeProduct({B, H}));
  // "int8": the quantised rows of xh, taken once and shared by both
  // multiplies (each quantises the whole B x K buffer in one call).
  if (quant == kStoreInt8) list.Add(SizeProduct({B, K}));
  return list;
}

// An x of rank 0 plans for a batch of 0. hoist_input must be set before Scratch is called, because
// Scratch reads it to choose the layout.
bool GRULayer::InitMaxOutput(std::vector<Tensor*>& inputs, std::vector<Tensor*>& outputs,
                             const LayerOption& opt) {
  if (inputs.empty() || outputs.size() < 2) return false;
  const Tensor& x = *inputs[0];
  const int B = x.shape.ndim ? x.shape.dims[0] : 0;
  if (!CreateRecurrentOutputs(*this, outputs, 1, B, time_step, hidden_size, x.dtype, opt))
    return false;
  hoist_input = Hoisted(B);
  return PlanScratch(opt, Scratch(B));
}

bool GRULayer::Forward(std::vector<Tensor*>& inputs, std::vector<Tensor*>& outputs,
                       const LayerOption& opt) {
  if (inputs.size() < 2 || outputs.size() < 2) return false;
  const Tensor& x = *inputs[0];
  if (x.dtype != kDataTypeFloat32) return false;
  if (!committed || !StorageRuns(quant)) return false;
  const int T = time_step, I = input_size, H = hidden_size, K = concat_size;
  if (x.shape.ndim < 1) return false;
  const int B = x.shape.dims[0];
  // Multiplied in 64 bits so that large sizes cannot wrap to a matching count.
  if (B < 0 || x.numel() != static_cast<int64_t>(B) * T * I) return false;
  // The row and gate buffers are counted in int by the kernels.
  if (SizeProduct32({B, K}) < 0 || SizeProduct32({B, 2, H}) < 0) return false;
  if (!StateFits(inputs[1], B, H)) return false;

  if (!ShapeRecurrentOutputs(*this, outputs, 1, B, T, H, x.dtype)) return false;
  Tensor& y = *outputs[0];
  Tensor& h = *outputs[1];

  ScratchTaker scratch(opt, Scratch(B));
  if (!scratch.ok()) return false;
  float* pack_a = scratch.get<float>(0);
  float* xh = scratch.get<float>(1);
  float* G = scratch.get<float>(2);
  float* C = scratch.get<float>(3);
  unsigned char* q = quant == kStoreInt8 ? scratch.get<unsigned char>(4) : nullptr;
  const bool hoisted = hoist_input;
  // Hoisted, block 1 holds r x h (B x H) in place of the rows [x_t | h].
  float* rh = hoisted ? xh : nullptr;
  float* gx = hoisted ? scratch.get<float>(4) : nullptr;
  float* cx = hoisted ? scratch.get<float>(5) : nullptr;

  const float* xs = x.ptr<float>();
  const float* h0 = inputs[1]->ptr<float>();
  float* hs = h.ptr<float>();
  float* ys = y.ptr<float>();
  const int64_t x_item = static_cast<int64_t>(T) * I, y_item = static_cast<int64_t>(T) * H;
  const MatrixFields gf = GateFields(), cf = CandFields();
  // The x_t parts of every step's gate and candidate chains at once: row
  // b * T + t of gx and cx.
  if (hoisted) {
    prepack_sgemm_rows(B * T, 2 * H, K, 0, I, false, xs, pack_a, gate_packed, gx);
    prepack_sgemm_rows(B * T, H, K, 0, I, false, xs, pack_a, cand_packed, cx);
  }

  for (int t = 0; t < T; ++t) {
    // The output state doubles as the running state: step 0 reads the caller's h0, and later steps
    // read what the step before left in hs.
    const float* h_prev = t == 0 ? h0 : hs;
    if (hoisted) {
      // The continued multiply accumulates into G, so G must first hold this step's x part. For T
      // = 3, sequence 1 at step 2 uses row 1 * 3 + 2 = 5.
      for (int64_t b = 0; b < B; ++b)
        std::memcpy(G + b * 2 * H, gx + (b * T + t) * 2 * H, sizeof(float) * 2 * H);
      prepack_sgemm_rows(B, 2 * H, K, I, K, true, h_prev, pack_a, gate_packed, G);
    } else {
      for (int64_t b = 0; b < B; ++b) {
        std::memcpy(xh + b * K, xs + b * x_item + static_cast<int64_t>(t) * I, sizeof(float) * I);
        std::memcpy(xh + b * K + I, h_prev + b * H, sizeof(float) * H);
      }
      MultiplyPacked(quant, B, 2 * H, K, xh, pack_a, q, gf, G);
    }
    for (int64_t b = 0; b < B; ++b) {
      float* g = G + b * 2 * H;
      for (int n = 0; n < 2 * H; ++n) g[n] += gate_bias[n];
      float* r = g;
      float* u = g + H;
      Sigmoid(r, r, H, nullptr);
      Sigmoid(u, u, H, nullptr);
      // hb receives the old state because the final blend reads it from there; at step 0 it would
      // otherwise hold no state. The reset product goes elsewhere, over the h columns of xh or
      // into rh, and only after the gate multiply has read the unreset state.
      float* hb = hs + b * H;
      const float* prev = h_prev + b * H;
      float* state = hoisted ? rh + b * H : xh + b * K + I;
      for (int k = 0; k < H; ++k) {
        const float p = prev[k];
        hb[k] = p;
        state[k] = p * r[k];
      }
    }
    if (hoisted) {
      for (int64_t b = 0; b < B; ++b)
        std::memcpy(C + b * H, cx + (b * T + t) * H, sizeof(float) * H);
      prepack_sgemm_rows(B, H, K, I, K, true, rh, pack_a, cand_packed, C);
    } else {
      // The x columns of xh are unchanged since the gate multiply, so only the state columns
      // differ.
      MultiplyPacked(quant, B, H, K, xh, pack_a, q, cf, C);
    }
    for (int64_t b = 0; b < B; ++b) {
      float* n = C + b * H;
      for (int k = 0; k < H; ++k) n[k] += cand_bias[k];
      Tanh(n, n, H, nullptr);
      const float* u = G + b * 2 * H + H;
      float* hb = hs + b * H;
      // hb still holds the old state here, and u is the share of it that is kept: u = 0.75, n =
      // 0.4 and h = 0.8 give 0.25 * 0.4 + 0.6 = 0.7.
      for (int k = 0; k < H; ++k) hb[k] = std::fma(1.0f - u[k], n[k], u[k] * hb[k]);
      std::memcpy(ys + b * y_item + static_cast<int64_t>(t) * H, hb, sizeof(float) * H);
    }
  }
  return true;
}

}  // namespace kivo

// Weight storage kinds of the fully connected, LSTM and GRU layers: block
// layouts, sizes, the commit (header, pointers, transpose, pack), where the
// packed copy lives, and the multiply of each kind.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/config_parser.h"
#include "runtime/layer.h"
#include "runtime/mempool.h"
#include "runtime/tensor.h"

namespace kivo {

// Codes of the "quant" key.
enum WeightStorage : int {
  kStoreFloat32 = 0,   // any other value
  kStoreBFloat16 = 1,  // "bfloat16"
  kStoreFloat16 = 2,   // "float16": sized as float32, never packed or multiplied
  kStoreInt8W = 3,     // "int8w": float32 activations by int8 weights, one scale
  kStoreInt8 = 4,      // "int8": uint8 activations by int8 weights
};

// Exact, case-sensitive.
int ParseWeightStorage(const std::string& quant);

// Weights block of one N x K matrix (n = N*K), byte offsets from its start:
//   float32, float16  [0, 4n) matrix                          | bias
//   bfloat16          [0, 2n) matrix, pad to R = RoundUp(2n, 4) | bias
//   int8w             [0, n) matrix, pad to R = RoundUp(n, 4),
//                     [R, R+4) w_scale                          | bias
//                     (the recurrent layers size an "int8w" matrix part as
//                     float32, n slots; the bias then starts at 4n)
//   int8              [0,12) act_scale act_min w_scale,
//                     [12, 12+n) matrix, pad to 12 + RoundUp(n, 4) | bias
// The matrix is [N][K] when the layer's share_layer is 0, else [K][N]; the
// bias is N float32 values.
//
// Float32 slots of the matrix part (header and padding included); the bias
// starts 4 * MatrixSlots bytes into the block. `wide_int8w`: the recurrent
// layers' sizing of "int8w".
uint64_t MatrixSlots(int quant, uint64_t n, bool wide_int8w = false);
// Bytes of one element of the packed copy (4, 2, 2, 1, 1).
uint64_t PackedElementBytes(int quant);
// Float32 slots of the packed copy of an N x K matrix: N + (PB*e + 3)/4,
// PB being GetPackBSize (GetPackBSizeU8S8 bytes for "int8").
uint64_t PackedSlots(int quant, int M, int N, int K);

// The per-matrix fields of a layer, by reference.
struct MatrixFields {
  void*& weight_data;
  float*& bias;
  float*& packed;
  float& act_scale;
  float& act_min;
  float& w_scale;
};

// Reads the header and pointers of the block at `block` and packs the
// matrix into `f.packed` for the running tier (transposing [N][K] through a
// temporary private block first). False, with nothing written, for
// "float16", when the temporary block cannot be had, or when the running
// processor has no tier for the kind (the packed bytes would be garbage).
bool CommitMatrix(int quant, int M, int N, int K, bool stored_kn, bool wide_int8w,
                  const float* block, PrivateMemPool<float>& pool, MatrixFields f);

// Where a packed copy lives. A slice of the shared arena is only ever
// written while the instance binds; a host commit moves the copy to `own`,
// the private block, which is kept and reused by later bindings.
struct PackedHome {
  float* own = nullptr;
  uint64_t own_bytes = 0;
  bool shared = false;
};

// Points `packed` at a slice of `bytes` (rounded to 128) of the arena when
// there is one, else at the private block (reused when big enough).
bool TakePackedSlice(ShareMemPool<float>* share, PrivateMemPool<float>& pool, uint64_t bytes,
                     PackedHome& home, float*& packed);
// Copy on write: moves a shared copy to the private block (bytes copied, so
// the copy stays valid even if the caller's repack then fails).
bool MovePackedPrivate(PrivateMemPool<float>& pool, uint64_t bytes, PackedHome& home,
                       float*& packed);

// Whether a committed copy of this kind can be multiplied.
bool StorageRuns(int quant);

// Bytes of quantised-input scratch of one multiply over rows x K inputs
// ("int8" only; 0 otherwise).
inline uint64_t QuantScratchBytes(int quant, uint64_t rows_by_k) {
  return quant == kStoreInt8 ? rows_by_k : 0;
}

// C (M x N) = A (M x K) x the committed matrix of `f`, by kind; packA holds
// GetPackASize(M, N, K) floats and q, for "int8", M*K bytes. The int8 sums
// are produced in C as int32 and converted in place.
void MultiplyPacked(int quant, int M, int N, int K, const float* A, float* packA, unsigned char* q,
                    const MatrixFields& f, float* C);

// Whether the recurrent layers multiply the input part of every step ahead
// of the recurrence, for a batch of B over T steps with `gates` x H gate
// rows and I inputs. Only for float32, whose chains can be split
// at any k (prepack_sgemm_rows). The others keep one multiply per step:
// "bfloat16" sums the rows of a 1- or 2-row call in two partial sums,
// "int8w" scales each finished chain, "int8" quantises per step. All B x T
// rows are multiplied at once, so their count and the gate rows of all
// steps must fit the kernels' int.
inline bool HoistsInput(int quant, int B, int T, int gates, int H, int I) {
  return quant == kStoreFloat32 && SizeProduct32({B, T, gates, H}) >= 0 &&
         SizeProduct32({B, T, I}) >= 0;
}

// The sizes of a recurrent record: "input" (I), "output" (H), "time_step"
// (T, 1 when below 1) and "share_layer" (S). False for missing lists, sizes
// below 1, a negative S, or sizes that the layer cannot index with int: the
// gates*H x (I + H) gate matrix with H rounded to 32, T x (I + H) and
// S x T x H.
struct RecurrentSizes {
  int input = 0, hidden = 0, time_step = 1, share = 0;
};
bool ParseRecurrentSizes(ConfigParser& record, int gates, RecurrentSizes* sizes);

// The outputs of a recurrent layer: the sequence [B, T, H], then `states`
// states [B, H]. Create: at planning; Shape: in a run, false when one would
// pass its planned capacity.
bool CreateRecurrentOutputs(Layer& layer, std::vector<Tensor*>& outputs, int states, int B, int T,
                            int H, DataType dtype, const LayerOption& opt);
bool ShapeRecurrentOutputs(const Layer& layer, std::vector<Tensor*>& outputs, int states, int B,
                           int T, int H, DataType dtype);

// A caller-supplied state: float32 with data and at least rows x width values.
bool StateFits(const Tensor* t, int64_t rows, int64_t width);

}  // namespace kivo

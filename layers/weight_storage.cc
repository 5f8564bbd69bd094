// Storage kinds shared by the fully connected, LSTM and GRU layers.
#include "layers/weight_storage.h"

#include <cstring>
#include <limits>

#include "kernels/bgemm.h"
#include "kernels/cpu_isa.h"
#include "kernels/pack_b.h"
#include "kernels/quant_cast.h"
#include "kernels/sgemm.h"
#include "kernels/ss8gemm.h"
#include "kernels/u8s8gemm.h"
#include "runtime/common.h"

namespace kivo {

// Matching is by exact text, so a misspelt or empty kind is not an error: the block is then sized
// and read with the float32 layout.
int ParseWeightStorage(const std::string& quant) {
  if (quant == "bfloat16") return kStoreBFloat16;
  if (quant == "float16") return kStoreFloat16;
  if (quant == "int8w") return kStoreInt8W;
  if (quant == "int8") return kStoreInt8;
  return kStoreFloat32;
}

// Each case rounds the matrix bytes up to whole 4-byte slots and adds the header. For n = 5,
// bfloat16 gives 13 / 4 = 3 slots, narrow int8w 2 + 1 = 3 and int8 2 + 3 = 5, so the bias starts
// at byte 12, 12 or 20. CommitMatrix finds the bias through this same count, so sizing and reading
// must change together.
uint64_t MatrixSlots(int quant, uint64_t n, bool wide_int8w) {
  switch (quant) {
    case kStoreBFloat16:
      return (2 * n + 3) / 4;
    case kStoreInt8W:
      return wide_int8w ? n : (n + 3) / 4 + 1;
    case kStoreInt8:
      return (n + 3) / 4 + 3;
    default:
      return n;
  }
}

uint64_t PackedElementBytes(int quant) {
  // Indexed by the WeightStorage codes, so the order must follow the enum.
  static const uint64_t kBytes[] = {4, 2, 2, 1, 1};
  return quant >= 0 && quant <= kStoreInt8 ? kBytes[quant] : 4;
}

uint64_t PackedSlots(int quant, int M, int N, int K) {
  // The size query has to pair with the packing routine CommitMatrix picks: the U8S8 one for int8,
  // PrepackB for the rest. A negative size counts as zero, since the unsigned cast would make it
  // huge.
  const int64_t pb = quant == kStoreInt8 ? GetPackBSizeU8S8(M, N, K) : GetPackBSize(M, N, K);
  const uint64_t bytes = static_cast<uint64_t>(pb < 0 ? 0 : pb) * PackedElementBytes(quant);
  return static_cast<uint64_t>(N < 0 ? 0 : N) + (bytes + 3) / 4;
}

namespace {

// dst (cols x rows) = transpose of src (rows x cols), one band of 64 bytes
// of source columns at a time: the band's source lines are read once each,
// and dst is written as that many sequential streams (a square tile would
// put every written line a power-of-two stride apart and thrash the cache).
template <typename T>
void TransposeTiled(const T* src, uint64_t rows, uint64_t cols, T* dst) {
  // 16 columns for float, 32 for 16-bit elements, 64 for bytes. The last band is cut at cols.
  constexpr uint64_t kBand = 64 / sizeof(T);
  for (uint64_t j0 = 0; j0 < cols; j0 += kBand) {
    const uint64_t j1 = j0 + kBand < cols ? j0 + kBand : cols;
    // With rows = 2 and cols = 3, element (1, 2) moves from src[5] to dst[2 * 2 + 1] = dst[5], and
    // (1, 0) from src[3] to dst[1].
    for (uint64_t i = 0; i < rows; ++i)
      for (uint64_t j = j0; j < j1; ++j) dst[j * rows + i] = src[i * cols + j];
  }
}

}  // namespace

// The struct f is passed by value but holds references, so assigning its members updates the
// layer's own fields.
bool CommitMatrix(int quant, int M, int N, int K, bool stored_kn, bool wide_int8w,
                  const float* block, PrivateMemPool<float>& pool, MatrixFields f) {
  if (!block || !f.packed || N < 1 || K < 1) return false;
  const CPU_ISA* isa = get_cpu_isa();
  bool tier = false;
  switch (quant) {
    case kStoreFloat32:
    case kStoreBFloat16:
      tier = isa->avx2 || isa->sse;
      break;
    case kStoreInt8W:  // the ss8 multiply reads 16-column int8 panels: avx2 only
    case kStoreInt8:
      tier = isa->avx2;
      break;
    default:  // "float16": no multiply exists, nothing is derived
      return false;
  }
  if (!tier) return false;

  const uint64_t n = static_cast<uint64_t>(N) * static_cast<uint64_t>(K);
  const uint64_t elem = PackedElementBytes(quant);
  // The [N][K] -> [K][N] temporary is taken before any field is written, so
  // a failed commit leaves the layer as it was.
  float* tmp = nullptr;
  // The pool is asked for bytes although the pointer is float*; narrower kinds reuse the block
  // through a cast. A matrix already stored as [K][N] needs no temporary and is packed straight
  // from the block.
  if (!stored_kn && !pool.Alloc(&tmp, n * elem)) return false;

  const char* bytes = reinterpret_cast<const char*>(block);
  const char* matrix = bytes;
  const uint64_t bias_at = 4 * MatrixSlots(quant, n, wide_int8w);
  // The scale follows the padded bytes even with wide_int8w; only the bias moves. For n = 5 the
  // scale is at byte 8 and the bias at 12, or at 20 when wide.
  if (quant == kStoreInt8W) std::memcpy(&f.w_scale, bytes + RoundUp(n, 4), 4);
  if (quant == kStoreInt8) {
    std::memcpy(&f.act_scale, bytes, 4);
    std::memcpy(&f.act_min, bytes + 4, 4);
    std::memcpy(&f.w_scale, bytes + 8, 4);
    matrix = bytes + 12;
  }
  // Both pointers refer into the caller's block without a copy, so that block must outlive their
  // use; MultiplyPacked still passes weight_data to the kernels.
  f.weight_data = const_cast<char*>(matrix);
  f.bias = reinterpret_cast<float*>(const_cast<char*>(bytes + bias_at));

  switch (quant) {
    case kStoreFloat32: {
      const float* b = reinterpret_cast<const float*>(matrix);
      if (tmp) {
        TransposeTiled<float>(b, N, K, tmp);
        b = tmp;
      }
      // The source is now K rows of N values, hence the leading dimension N and the order M, K, N,
      // unlike the M, N, K of the size functions.
      PrepackB<float>(M, K, N, b, N, f.packed);
      break;
    }
    case kStoreBFloat16: {
      const auto* b = reinterpret_cast<const unsigned short*>(matrix);
      if (tmp) {
        auto* t = reinterpret_cast<unsigned short*>(tmp);
        TransposeTiled<unsigned short>(b, N, K, t);
        b = t;
      }
      PrepackB<unsigned short>(M, K, N, b, N, reinterpret_cast<unsigned short*>(f.packed));
      break;
    }
    default: {
      const auto* b = reinterpret_cast<const signed char*>(matrix);
      if (tmp) {
        auto* t = reinterpret_cast<signed char*>(tmp);
        TransposeTiled<signed char>(b, N, K, t);
        b = t;
      }
      auto* out = reinterpret_cast<signed char*>(f.packed);
      if (quant == kStoreInt8)
        PrepackBU8S8(M, K, N, b, N, out);
      else
        PrepackB<signed char>(M, K, N, b, N, out);
      break;
    }
  }
  if (tmp) pool.Free(&tmp);
  return true;
}

bool TakePackedSlice(ShareMemPool<float>* share, PrivateMemPool<float>& pool, uint64_t bytes,
                     PackedHome& home, float*& packed) {
  if (share) {
    float* slice = nullptr;
    // An existing private block stays in `home` for later bindings. If the slice cannot be had,
    // `packed` and `home` are unchanged.
    if (!share->Alloc(&slice, bytes)) return false;
    packed = slice;
    home.shared = true;
    return true;
  }
  if (!home.own || home.own_bytes < bytes) {
    if (home.own) pool.Free(&home.own);
    // Cleared before allocating, so a failure does not leave the old capacity on record.
    home.own_bytes = 0;
    if (!pool.Alloc(&home.own, bytes)) return false;
    home.own_bytes = bytes;
  }
  packed = home.own;
  home.shared = false;
  return true;
}

bool MovePackedPrivate(PrivateMemPool<float>& pool, uint64_t bytes, PackedHome& home,
                       float*& packed) {
  // Nothing to move when the copy is already private, so repeated calls are cheap.
  if (!home.shared) return true;
  if (!home.own || home.own_bytes < bytes) {
    if (home.own) pool.Free(&home.own);
    home.own_bytes = 0;
    if (!pool.Alloc(&home.own, bytes)) return false;
    home.own_bytes = bytes;
  }
  // `packed` must still point at the slice here, with at least `bytes` readable. The shared flag
  // drops only after the copy, so a failed allocation leaves the slice in use.
  if (packed) std::memcpy(home.own, packed, bytes);
  packed = home.own;
  home.shared = false;
  return true;
}

void MultiplyPacked(int quant, int M, int N, int K, const float* A, float* packA, unsigned char* q,
                    const MatrixFields& f, float* C) {
  switch (quant) {
    case kStoreFloat32:
      prepack_sgemm(M, N, K, 1.0f, A, packA, K, static_cast<const float*>(f.weight_data), f.packed,
                    N, 0.0f, C, N);
      break;
    case kStoreBFloat16:
      prepack_bgemm(M, N, K, 1.0f, A, packA, K, static_cast<const unsigned short*>(f.weight_data),
                    reinterpret_cast<unsigned short*>(f.packed), N, 0.0f, C, N);
      break;
    case kStoreInt8W:
      prepack_ss8gemm(M, N, K, 1.0f, A, packA, K, static_cast<const signed char*>(f.weight_data),
                      reinterpret_cast<signed char*>(f.packed), f.w_scale, 0.0f, N, 0.0f, C, N);
      break;
    case kStoreInt8: {
      // The products are formed in 64 bits but passed on as int, so callers must keep M * K and M
      // * N within int.
      const int64_t mk = static_cast<int64_t>(M) * K, mn = static_cast<int64_t>(M) * N;
      quant_uint8(A, q, static_cast<int>(mk), f.act_scale, f.act_min);
      // An int32 sum and its float result are both four bytes, so C needs no extra room.
      int* sums = reinterpret_cast<int*>(C);
      prepack_u8s8gemm(M, N, K, q, nullptr, K, static_cast<const signed char*>(f.weight_data),
                       reinterpret_cast<signed char*>(f.packed), N, sums, N);
      const float scale = f.w_scale * f.act_scale;
      dequant_int32(sums, C, static_cast<int>(mn), scale);
      break;
    }
    default:
      break;
  }
}

// Keep this in step with the kinds CommitMatrix packs and MultiplyPacked handles; for another kind
// the multiply leaves C untouched. The processor tier is not tested here.
bool StorageRuns(int quant) {
  return quant == kStoreFloat32 || quant == kStoreBFloat16 || quant == kStoreInt8W ||
         quant == kStoreInt8;
}

bool ParseRecurrentSizes(ConfigParser& record, int gates, RecurrentSizes* sizes) {
  const std::vector<int> input = record.get_input();
  const std::vector<int> output = record.get_output();
  if (input.empty() || output.empty()) return false;
  const int I = input[0], H = output[0], t = record.get_time_step();
  const int T = t > 0 ? t : 1, S = record.get_share_layer();
  if (I < 1 || H < 1 || S < 0) return false;
  // Widened before adding, because two valid int sizes can sum past the int range.
  const int64_t K = static_cast<int64_t>(I) + H;
  // A negative product means it does not fit. With 4 gates, H = 33 and I = 31, H rounds to 64 and
  // K is 64, giving 16384. Zero shared layers still count as one, or the last product would
  // vanish. `sizes` is written only after these checks pass.
  if (SizeProduct32({gates, static_cast<int64_t>(RoundUp(static_cast<uint64_t>(H), 32)), K}) < 0 ||
      SizeProduct32({T, K}) < 0 || SizeProduct32({S > 0 ? S : 1, T, H}) < 0)
    return false;
  sizes->input = I;
  sizes->hidden = H;
  sizes->time_step = T;
  sizes->share = S;
  return true;
}

bool CreateRecurrentOutputs(Layer& layer, std::vector<Tensor*>& outputs, int states, int B, int T,
                            int H, DataType dtype, const LayerOption& opt) {
  if (outputs.size() < static_cast<size_t>(states) + 1) return false;
  for (int k = 0; k <= states; ++k) {
    const ShapeType s = k == 0 ? MakeShape({B, T, H}) : MakeShape({B, H});
    // k is both the layer's output slot and the list index, so the sequence must come first. A
    // failure at k leaves the earlier outputs created.
    if (!layer.CreateOutput(k, *outputs[k], s, dtype, opt)) return false;
  }
  return true;
}

bool ShapeRecurrentOutputs(const Layer& layer, std::vector<Tensor*>& outputs, int states, int B,
                           int T, int H, DataType dtype) {
  if (outputs.size() < static_cast<size_t>(states) + 1) return false;
  for (int k = 0; k <= states; ++k) {
    const ShapeType s = k == 0 ? MakeShape({B, T, H}) : MakeShape({B, H});
    if (!layer.ReshapeOutput(k, *outputs[k], s, dtype)) return false;
  }
  return true;
}

// Only the element count is compared, so a larger tensor or one of another rank is accepted.
bool StateFits(const Tensor* t, int64_t rows, int64_t width) {
  return t && t->data && t->dtype == kDataTypeFloat32 && t->numel() >= rows * width;
}

}  // namespace kivo

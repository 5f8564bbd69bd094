// Row-group packers of the matrix-vector kernels.
#include "kernels/common.h"

#include <algorithm>
#include <cstdint>

#include "kernels/cpu_isa.h"

namespace kivo {
namespace {

// The (bk, br) layout of kernels/common.h; every size in 64 bits. BK and
// BR, when not 0, fix bk and br at compile time: the layouts the kernels
// read pack several times faster so.
template <typename T, int BK = 0, int BR = 0>
void PackRowGroups(int K, int N, int bk_arg, int br_arg, const T* src, T* dst) {
  // A nonzero template constant wins over the runtime argument, so callers that fix BK or BR pass
  // the same numbers in both places.
  const int64_t bk = BK ? BK : bk_arg, br = BR ? BR : br_arg;
  // This has to come before the divisions below, since a zero bk or br would divide by zero.
  if (K <= 0 || N <= 0 || bk < 1 || br < 1) return;
  const int64_t k = K, blocks = (k + bk - 1) / bk, kb = blocks * bk;
  // For example, K = 5, N = 10 with bk = 4, br = 8 gives blocks = 2, kb = 8 and groups = 1; rows 8
  // and 9 are left over and start at dst[64] and dst[72].
  const int64_t groups = N / br;
  for (int64_t g = 0; g < groups; ++g) {
    const T* rows = src + g * br * k;
    T* out = dst + g * br * kb;
    for (int64_t b = 0; b < blocks; ++b)
      for (int64_t r = 0; r < br; ++r)
        for (int64_t t = 0; t < bk; ++t, ++out) {
          // The test kk < k comes before the read, so padding positions never touch the next
          // source row or run past the end of src.
          const int64_t kk = b * bk + t;
          *out = kk < k ? rows[r * k + kk] : T(0);
        }
  }
  // Each group fills br * kb elements, so the leftover rows continue at r * kb without a gap.
  for (int64_t r = groups * br; r < N; ++r) {
    T* out = dst + r * kb;
    std::copy(src + r * k, src + (r + 1) * k, out);
    std::fill(out + k, out + kb, T(0));
  }
}

}  // namespace

// With bk = 1 there is no padding and kb equals K. For K = 3, N = 9, row 1's value at k = 2 lands
// in dst[17], and row 8 is copied to dst[24].
template <typename T>
void gemv_pack8_naive(int K, int N, T* src, T* dst) {
  PackRowGroups<T, 1, 8>(K, N, 1, 8, src, dst);
}

template <typename T>
void gemv_pack16_naive(int K, int N, T* src, T* dst) {
  PackRowGroups<T, 1, 16>(K, N, 1, 16, src, dst);
}

template <typename T>
void gemv_prepack(int K, int N, T* src, T* dst) {
  // Both layouts write N * K elements, so the size of dst does not depend on the branch taken, but
  // the order of the values does.
  if (get_cpu_isa()->avx512f)
    gemv_pack16_naive(K, N, src, dst);
  else
    gemv_pack8_naive(K, N, src, dst);
}

template <typename T>
void gemv_prepack(int K, int N, int bk, int br, T* src, T* dst) {
  // The fixed branches produce the same bytes as the general one and differ only in speed.
  if (bk == 4 && br == 8)
    PackRowGroups<T, 4, 8>(K, N, bk, br, src, dst);
  else if (bk == 1 && br == 32)
    PackRowGroups<T, 1, 32>(K, N, bk, br, src, dst);
  else
    PackRowGroups<T>(K, N, bk, br, src, dst);
}

// The template bodies are visible only in this source, so another element type needs an
// instantiation here and a matching extern line in the header.
template void gemv_pack8_naive<signed char>(int, int, signed char*, signed char*);
template void gemv_pack8_naive<float>(int, int, float*, float*);
template void gemv_pack8_naive<unsigned short>(int, int, unsigned short*, unsigned short*);
template void gemv_pack16_naive<signed char>(int, int, signed char*, signed char*);
template void gemv_pack16_naive<float>(int, int, float*, float*);
template void gemv_pack16_naive<unsigned short>(int, int, unsigned short*, unsigned short*);
template void gemv_prepack<signed char>(int, int, signed char*, signed char*);
template void gemv_prepack<float>(int, int, float*, float*);
template void gemv_prepack<unsigned short>(int, int, unsigned short*, unsigned short*);
template void gemv_prepack<signed char>(int, int, int, int, signed char*, signed char*);

}  // namespace kivo

// Row-group packers of the matrix-vector kernels.
#include "kernels/common.h"

#include <algorithm>
#include <cstdint>

#include "kernels/cpu_isa.h"

namespace kivo {
namespace {

// The (bk, br) layout of kernels/common.h; every size in 64 bits.
template <typename T>
void PackRowGroups(int K, int N, int bk, int br, const T* src, T* dst) {
  if (K <= 0 || N <= 0 || bk < 1 || br < 1) return;
  const int64_t k = K, blocks = (k + bk - 1) / bk, kb = blocks * bk;
  const int64_t groups = N / br;
  for (int64_t g = 0; g < groups; ++g) {
    const T* rows = src + g * br * k;
    T* out = dst + g * br * kb;
    for (int64_t b = 0; b < blocks; ++b)
      for (int64_t r = 0; r < br; ++r)
        for (int64_t t = 0; t < bk; ++t, ++out) {
          const int64_t kk = b * bk + t;
          *out = kk < k ? rows[r * k + kk] : T(0);
        }
  }
  for (int64_t r = groups * br; r < N; ++r) {
    T* out = dst + r * kb;
    std::copy(src + r * k, src + (r + 1) * k, out);
    std::fill(out + k, out + kb, T(0));
  }
}

}  // namespace

template <typename T>
void gemv_pack8_naive(int K, int N, T* src, T* dst) {
  PackRowGroups<T>(K, N, 1, 8, src, dst);
}

template <typename T>
void gemv_pack16_naive(int K, int N, T* src, T* dst) {
  PackRowGroups<T>(K, N, 1, 16, src, dst);
}

template <typename T>
void gemv_prepack(int K, int N, T* src, T* dst) {
  PackRowGroups<T>(K, N, 1, get_cpu_isa()->avx512f ? 16 : 8, src, dst);
}

template <typename T>
void gemv_prepack(int K, int N, int bk, int br, T* src, T* dst) {
  PackRowGroups<T>(K, N, bk, br, src, dst);
}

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

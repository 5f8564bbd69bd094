// Row-group packers for the left operand.
#include "kernels/pack_a.h"

#include <algorithm>
#include <cstring>

namespace kivo {
namespace {

// Interleaves A in groups of R rows, so that a reader walking k finds the R values of one k side
// by side. PackRows does this for R from 2 to 15 through the macro-made wrappers; PackA_1 needs no
// interleaving and copies whole rows. Rows left over after the last complete group are skipped.
template <int R>
void PackRows(int M, int K, const float* A, int lda, float* out) {
  if (M < R || K <= 0) return;
  const int64_t groups = M / R;
  for (int64_t g = 0; g < groups; ++g) {
    const float* rows[R];
    for (int r = 0; r < R; ++r) rows[r] = A + (g * R + r) * static_cast<int64_t>(lda);
    // Each group's start follows from g alone: with R = 4 and K = 10, group 1 begins at out + 40.
    float* dst = out + g * R * static_cast<int64_t>(K);
    for (int k = 0; k < K; ++k, dst += R)
      for (int r = 0; r < R; ++r) dst[r] = rows[r][k];
  }
}

}  // namespace

int64_t GetPackASize(int M, int /*N*/, int K) {
  return int64_t{std::max(M, 0)} * std::max(K, 0) + 16;
}

void PackA_1(int M, int K, const float* A, int lda, float* out) {
  if (M <= 0 || K <= 0) return;
  for (int64_t i = 0; i < M; ++i)
    std::memcpy(out + i * K, A + i * lda, sizeof(float) * static_cast<size_t>(K));
}

#define KIVO_DEFINE_PACK_A(R)                                         \
  void PackA_##R(int M, int K, const float* A, int lda, float* out) { \
    PackRows<R>(M, K, A, lda, out);                                   \
  }
KIVO_DEFINE_PACK_A(2)
KIVO_DEFINE_PACK_A(3)
KIVO_DEFINE_PACK_A(4)
KIVO_DEFINE_PACK_A(5)
KIVO_DEFINE_PACK_A(6)
KIVO_DEFINE_PACK_A(7)
KIVO_DEFINE_PACK_A(8)
KIVO_DEFINE_PACK_A(9)
KIVO_DEFINE_PACK_A(10)
KIVO_DEFINE_PACK_A(11)
KIVO_DEFINE_PACK_A(12)
KIVO_DEFINE_PACK_A(13)
KIVO_DEFINE_PACK_A(14)
KIVO_DEFINE_PACK_A(15)
#undef KIVO_DEFINE_PACK_A

}  // namespace kivo

// avx2 tier of the float32-by-int8 multiply: driver and R x 16 micro-kernels.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "kernels/pack_a.h"
#include "kernels/ss8gemm.h"

namespace kivo {
namespace {

// Micro-kernel contract (R = 1..6 rows, one 16-column panel at a time):
//
//   A group (packed, K x R):  a[k*R + r]          B panel (K x 16 int8):
//     k=0: a00 a10 .. aR-1,0                        k=0: w0,0 .. w0,15
//     k=1: a01 a11 ..                               k=1: w1,0 .. w1,15
//
// acc(r, j) starts at +0 and takes one fma(a(r,k), w(k,j), acc) per k in
// ascending order (w sign-extended to float, exact); the result is
// scale * acc. Full panels store it; the zero-padded last panel ADDs its
// first N mod 16 columns into C (the driver cleared C). Row remainders
// (M mod R) are the caller's. Exact: the per-element chain never depends on
// the tiling. offset is accepted and not read.
//
// The whole k loop is a single asm block with fixed registers: GCC's
// allocation of the intrinsic version keeps several accumulators on the
// stack. P panels (P = 1, or 2 to 4 for the 1- to 3-row groups, so that
// enough independent chains hide the FMA latency) are walked side by side;
// slot s = q*R + r (panel q, row r) accumulates in ymm(2s) (columns 0-7) and
// ymm(2s+1) (columns 8-15). ymm12/13 hold the converted weights of one
// panel row, ymm14 the broadcast. Each chain is still one ascending-k FMA
// sequence. acc[2s], acc[2s+1] receive the sums.
#define KIVO_SS8_W(q, addr0, addr8) \
  "vpmovsxbd " addr0                \
  ", %%ymm12\n\t"                   \
  "vpmovsxbd " addr8                \
  ", %%ymm13\n\t"                   \
  "vcvtdq2ps %%ymm12, %%ymm12\n\t"  \
  "vcvtdq2ps %%ymm13, %%ymm13\n\t"
#define KIVO_SS8_W0 KIVO_SS8_W(0, "(%[b])", "8(%[b])")
#define KIVO_SS8_W1 KIVO_SS8_W(1, "(%[b],%[s],1)", "8(%[b],%[s],1)")
#define KIVO_SS8_W2 KIVO_SS8_W(2, "(%[b],%[s],2)", "8(%[b],%[s],2)")
#define KIVO_SS8_W3 KIVO_SS8_W(3, "(%[b],%[s3],1)", "8(%[b],%[s3],1)")
#define KIVO_SS8_ROW(r, lo, hi)             \
  "vbroadcastss " #r                        \
  "*4(%[a]), %%ymm14\n\t"                   \
  "vfmadd231ps %%ymm12, %%ymm14, %%ymm" #lo \
  "\n\t"                                    \
  "vfmadd231ps %%ymm13, %%ymm14, %%ymm" #hi "\n\t"
#define KIVO_SS8_ROW_IF(r, lo, hi) ".if %c[R] > " #r "\n\t" KIVO_SS8_ROW(r, lo, hi) ".endif\n\t"
// Low eight columns only, for a last panel with at most 8 columns in use.
#define KIVO_SS8_WH "vpmovsxbd (%[b]), %%ymm12\n\tvcvtdq2ps %%ymm12, %%ymm12\n\t"
#define KIVO_SS8_ROWH_IF(r, lo)            \
  ".if %c[R] > " #r "\n\tvbroadcastss " #r \
  "*4(%[a]), %%ymm14\n\t"                  \
  "vfmadd231ps %%ymm12, %%ymm14, %%ymm" #lo "\n\t.endif\n\t"
#define KIVO_SS8_STORE(slot, lo, hi) \
  ".if %c[NS] > " #slot              \
  "\n\t"                             \
  "vmovups %%ymm" #lo ", " #slot     \
  "*64(%[acc])\n\t"                  \
  "vmovups %%ymm" #hi ", " #slot     \
  "*64+32(%[acc])\n\t"               \
  ".endif\n\t"
#define KIVO_SS8_LOOP(body)                                                                     \
  __asm__ volatile(                                                                             \
      "vxorps %%xmm0, %%xmm0, %%xmm0\n\t"                                                       \
      "vxorps %%xmm1, %%xmm1, %%xmm1\n\t"                                                       \
      "vxorps %%xmm2, %%xmm2, %%xmm2\n\t"                                                       \
      "vxorps %%xmm3, %%xmm3, %%xmm3\n\t"                                                       \
      "vxorps %%xmm4, %%xmm4, %%xmm4\n\t"                                                       \
      "vxorps %%xmm5, %%xmm5, %%xmm5\n\t"                                                       \
      "vxorps %%xmm6, %%xmm6, %%xmm6\n\t"                                                       \
      "vxorps %%xmm7, %%xmm7, %%xmm7\n\t"                                                       \
      "vxorps %%xmm8, %%xmm8, %%xmm8\n\t"                                                       \
      "vxorps %%xmm9, %%xmm9, %%xmm9\n\t"                                                       \
      "vxorps %%xmm10, %%xmm10, %%xmm10\n\t"                                                    \
      "vxorps %%xmm11, %%xmm11, %%xmm11\n\t"                                                    \
      "test %[n], %[n]\n\t"                                                                     \
      "jle 2f\n\t"                                                                              \
      "1:\n\t" /* Panels are read once per row group: stream them ahead. */                     \
      "prefetchnta 4096(%[b])\n\t" body                                                         \
      "add $16, %[b]\n\t"                                                                       \
      "add %[astep], %[a]\n\t"                                                                  \
      "dec %[n]\n\t"                                                                            \
      "jnz 1b\n\t"                                                                              \
      "2:\n\t" KIVO_SS8_STORE(0, 0, 1) KIVO_SS8_STORE(1, 2, 3) KIVO_SS8_STORE(2, 4, 5)          \
          KIVO_SS8_STORE(3, 6, 7) KIVO_SS8_STORE(4, 8, 9) KIVO_SS8_STORE(5, 10, 11)             \
      : [a] "+r"(a), [b] "+r"(b), [n] "+r"(n)                                                   \
      : [acc] "r"(acc), [s] "r"(stride), [s3] "r"(3 * stride), [R] "i"(R), [NS] "i"(R * P),     \
        [astep] "i"(4 * R)                                                                      \
      : "cc", "memory", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", \
        "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14")

template <int R, int P, bool Half = false>
__attribute__((always_inline)) inline void PanelSums(int K, const float* a, const signed char* b,
                                                     int64_t stride, __m256 (&acc)[12]) {
  static_assert(R * P <= 6, "at most 12 accumulators");
  int64_t n = K;
  if constexpr (Half) {
    static_assert(P == 1, "half panels one at a time");
    KIVO_SS8_LOOP(KIVO_SS8_WH KIVO_SS8_ROWH_IF(0, 0) KIVO_SS8_ROWH_IF(1, 2) KIVO_SS8_ROWH_IF(2, 4)
                      KIVO_SS8_ROWH_IF(3, 6) KIVO_SS8_ROWH_IF(4, 8) KIVO_SS8_ROWH_IF(5, 10));
  } else if constexpr (P == 1) {
    KIVO_SS8_LOOP(KIVO_SS8_W0 KIVO_SS8_ROW(0, 0, 1) KIVO_SS8_ROW_IF(1, 2, 3) KIVO_SS8_ROW_IF(
        2, 4, 5) KIVO_SS8_ROW_IF(3, 6, 7) KIVO_SS8_ROW_IF(4, 8, 9) KIVO_SS8_ROW_IF(5, 10, 11));
  } else if constexpr (R == 1 && P == 4) {
    KIVO_SS8_LOOP(KIVO_SS8_W0 KIVO_SS8_ROW(0, 0, 1) KIVO_SS8_W1 KIVO_SS8_ROW(0, 2, 3)
                      KIVO_SS8_W2 KIVO_SS8_ROW(0, 4, 5) KIVO_SS8_W3 KIVO_SS8_ROW(0, 6, 7));
  } else if constexpr (R == 2 && P == 2) {
    KIVO_SS8_LOOP(KIVO_SS8_W0 KIVO_SS8_ROW(0, 0, 1) KIVO_SS8_ROW(1, 2, 3)
                      KIVO_SS8_W1 KIVO_SS8_ROW(0, 4, 5) KIVO_SS8_ROW(1, 6, 7));
  } else {
    static_assert(R == 3 && P == 2, "unsupported tile");
    KIVO_SS8_LOOP(KIVO_SS8_W0 KIVO_SS8_ROW(0, 0, 1) KIVO_SS8_ROW(1, 2, 3) KIVO_SS8_ROW(
        2, 4, 5) KIVO_SS8_W1 KIVO_SS8_ROW(0, 6, 7) KIVO_SS8_ROW(1, 8, 9) KIVO_SS8_ROW(2, 10, 11));
  }
}
#undef KIVO_SS8_W
#undef KIVO_SS8_W0
#undef KIVO_SS8_W1
#undef KIVO_SS8_W2
#undef KIVO_SS8_W3
#undef KIVO_SS8_ROW
#undef KIVO_SS8_ROW_IF
#undef KIVO_SS8_WH
#undef KIVO_SS8_ROWH_IF
#undef KIVO_SS8_STORE
#undef KIVO_SS8_LOOP

// Panels walked side by side for a group of R rows.
constexpr int PanelsAtOnce(int R) {
  return R == 1 ? 4 : R <= 3 ? 2 : 1;
}

template <int R>
void Ss8Kernel(int M, int N, int K, const float* A, const signed char* B, float scale, float* C,
               int ldc) {
  if (M < R || N <= 0 || K < 0) return;
  constexpr int P = PanelsAtOnce(R);
  const int64_t groups = M / R;
  const int full = N / 16, tail = N % 16;
  const int64_t panel = int64_t{K} * 16;
  const __m256 vs = _mm256_set1_ps(scale);
  for (int64_t g = 0; g < groups; ++g) {
    const float* a = A + g * R * int64_t{K};
    float* c = C + g * R * int64_t{ldc};
    alignas(32) __m256 acc[12];
    int p = 0;
    auto store = [&](int p0, int np) {
      for (int q = 0; q < np; ++q)
        for (int r = 0; r < R; ++r) {
          float* dst = c + r * int64_t{ldc} + (p0 + q) * 16;
          _mm256_storeu_ps(dst, _mm256_mul_ps(vs, acc[2 * (q * R + r)]));
          _mm256_storeu_ps(dst + 8, _mm256_mul_ps(vs, acc[2 * (q * R + r) + 1]));
        }
    };
    if constexpr (P > 1) {
      for (; p + P <= full; p += P) {
        PanelSums<R, P>(K, a, B + p * panel, panel, acc);
        store(p, P);
      }
    }
    for (; p < full; ++p) {
      PanelSums<R, 1>(K, a, B + p * panel, panel, acc);
      store(p, 1);
    }
    if (tail) {
      // The high eight columns' sums are only computed when some are used.
      if (tail <= 8)
        PanelSums<R, 1, true>(K, a, B + full * panel, panel, acc);
      else
        PanelSums<R, 1>(K, a, B + full * panel, panel, acc);
      alignas(32) float t[16];
      for (int r = 0; r < R; ++r) {
        _mm256_store_ps(t, _mm256_mul_ps(vs, acc[2 * r]));
        _mm256_store_ps(t + 8, _mm256_mul_ps(vs, acc[2 * r + 1]));
        float* row = c + r * int64_t{ldc} + full * 16;
        for (int j = 0; j < tail; ++j) row[j] += t[j];
      }
    }
  }
}

}  // namespace

#define KIVO_SS8_KERNEL(R)                                                                \
  void ss8kernel_##R##x16_avx2(int M, int N, int K, const float* A, const signed char* B, \
                               float scale, float /*offset*/, float* C, int ldc) {        \
    Ss8Kernel<R>(M, N, K, A, B, scale, C, ldc);                                           \
  }
KIVO_SS8_KERNEL(1)
KIVO_SS8_KERNEL(2)
KIVO_SS8_KERNEL(3)
KIVO_SS8_KERNEL(4)
KIVO_SS8_KERNEL(5)
KIVO_SS8_KERNEL(6)
#undef KIVO_SS8_KERNEL

void prepack_ss8gemm_avx2(int M, int N, int K, float /*alpha*/, const float* A, float* packA,
                          int /*lda*/, const signed char* /*B*/, signed char* packB, float scale,
                          float offset, int /*ldb*/, float /*beta*/, float* C, int /*ldc*/) {
  // Sizes the callers never pass: nothing to write (and no negative memset).
  if (M <= 0 || N <= 0 || K < 0) return;
  std::memset(C, 0, sizeof(float) * static_cast<size_t>(int64_t{M} * N));
  PackA_6(M, K, A, K, packA);
  ss8kernel_6x16_avx2(M, N, K, packA, packB, scale, offset, C, N);
  const int rem = M % 6, base = M - rem;
  const float* a = A + int64_t{base} * K;
  float* c = C + int64_t{base} * N;
  switch (rem) {
    case 1:
      ss8kernel_1x16_avx2(1, N, K, a, packB, scale, offset, c, N);
      break;
    case 2:
      PackA_2(2, K, a, K, packA);
      ss8kernel_2x16_avx2(2, N, K, packA, packB, scale, offset, c, N);
      break;
    case 3:
      PackA_3(3, K, a, K, packA);
      ss8kernel_3x16_avx2(3, N, K, packA, packB, scale, offset, c, N);
      break;
    case 4:
      PackA_4(4, K, a, K, packA);
      ss8kernel_4x16_avx2(4, N, K, packA, packB, scale, offset, c, N);
      break;
    case 5:
      PackA_5(5, K, a, K, packA);
      ss8kernel_5x16_avx2(5, N, K, packA, packB, scale, offset, c, N);
      break;
    default:
      break;
  }
}

}  // namespace kivo

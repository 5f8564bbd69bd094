// Tier dispatch of the prepacked float32 multiply.
#include "kernels/sgemm.h"

#include "kernels/cpu_isa.h"

namespace kivo {

// Each call picks a tier from the CPU flags, avx2 ahead of sse when both are set, and forwards its
// arguments unchanged.
void prepack_sgemm(int M, int N, int K, float alpha, const float* A, float* packA, int lda,
                   const float* B, float* packB, int ldb, float beta, float* C, int ldc) {
  const CPU_ISA* isa = get_cpu_isa();
  if (isa->avx2) {
    prepack_sgemm_avx2(M, N, K, alpha, A, packA, lda, B, packB, ldb, beta, C, ldc);
  } else if (isa->sse) {
    prepack_sgemm_sse(M, N, K, alpha, A, packA, lda, B, packB, ldb, beta, C, ldc);
  }
}

// Keep the flag order the same as in prepack_sgemm: packB has 16-column panels for avx2 and
// 8-column ones for sse, so the other tier would misread it.
void prepack_sgemm_rows(int M, int N, int K, int k0, int k1, bool from_c, const float* A,
                        float* packA, const float* packB, float* C) {
  const CPU_ISA* isa = get_cpu_isa();
  if (isa->avx2)
    prepack_sgemm_rows_avx2(M, N, K, k0, k1, from_c, A, packA, packB, C);
  else if (isa->sse)
    prepack_sgemm_rows_sse(M, N, K, k0, k1, from_c, A, packA, packB, C);
}

}  // namespace kivo

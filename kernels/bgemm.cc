// Tier dispatch of the bfloat16-weight multiply.
#include "kernels/bgemm.h"

#include "kernels/cpu_isa.h"

namespace kivo {

// Passes its arguments unchanged to one tier's driver, which clears C itself before summing.
void prepack_bgemm(int M, int N, int K, float alpha, const float* A, float* packA, int lda,
                   const unsigned short* B, unsigned short* packB, int ldb, float beta, float* C,
                   int ldc) {
  const CPU_ISA* isa = get_cpu_isa();
  // The branch taken must match how packB was laid out: N = 20 is two 16-column panels here, but
  // three 8-column panels for sse.
  if (isa->avx2) {
    prepack_bgemm_avx2(M, N, K, alpha, A, packA, lda, B, packB, ldb, beta, C, ldc);
  } else if (isa->sse) {
    prepack_bgemm_sse(M, N, K, alpha, A, packA, lda, B, packB, ldb, beta, C, ldc);
  }
}

}  // namespace kivo

// Tier selection for the uint8-by-int8 multiply.
#include "kernels/u8s8gemm.h"

#include <cstdio>

#include "kernels/cpu_isa.h"

namespace kivo {

// Asks for the processor's features on each call and, given AVX2, hands all arguments unchanged to
// the AVX2 driver.
void prepack_u8s8gemm(int M, int N, int K, const unsigned char* A, unsigned char* packA, int lda,
                      const signed char* B, signed char* packB, int ldb, int* C, int ldc) {
  if (get_cpu_isa()->avx2) {
    prepack_u8s8gemm_avx2(M, N, K, A, packA, lda, B, packB, ldb, C, ldc);
    return;
  }
  // Nothing is returned, so stderr is the only sign that C still holds its old contents.
  std::fputs("Error: prepack_u8s8gemm has no available kernel", stderr);
}

}  // namespace kivo

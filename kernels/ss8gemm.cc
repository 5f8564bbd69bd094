// Tier selection for the float32-by-int8 multiply.
#include "kernels/ss8gemm.h"

#include <cstdio>

#include "kernels/cpu_isa.h"

namespace kivo {

// Forwards to the avx2 driver when the CPU flag is set; otherwise the stderr text is the caller's
// only sign that C still holds its old content.
void prepack_ss8gemm(int M, int N, int K, float alpha, const float* A, float* packA, int lda,
                     const signed char* B, signed char* packB, float scale, float offset, int ldb,
                     float beta, float* C, int ldc) {
  if (get_cpu_isa()->avx2) {
    prepack_ss8gemm_avx2(M, N, K, alpha, A, packA, lda, B, packB, scale, offset, ldb, beta, C, ldc);
    return;
  }
  // No newline is written, so later stderr output continues on this line.
  std::fputs("Error: prepack_ss8gemm has no available kernel", stderr);
}

}  // namespace kivo

// Tier selection for the uint8-by-int8 matrix-vector product.
#include "kernels/u8s8gemv.h"

#include "kernels/cpu_isa.h"

namespace kivo {

void prepack_u8s8gemv(int K, int N, unsigned char* x, signed char* W, int* y, int unused) {
  if (get_cpu_isa()->avx2)
    prepack_u8s8gemv_avx2(K, N, x, W, y, unused);
  else
    prepack_u8s8gemv_naive(K, N, x, W, y, unused);
}

}  // namespace kivo

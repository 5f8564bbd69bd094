// Tier selection for the int8-weight matrix-vector product.
#include "kernels/ss8gemv.h"

#include <cstdio>

#include "kernels/cpu_isa.h"

namespace kivo {

void prepack_ss8gemv(int K, int N, float* x, signed char* W, float scale, float offset, float* y,
                     int unused) {
  if (get_cpu_isa()->avx2) {
    prepack_ss8gemv_avx2(K, N, x, W, scale, offset, y, unused);
    return;
  }
  std::fputs("Error: prepack_ss8gemv has no available kernel", stderr);
}

}  // namespace kivo

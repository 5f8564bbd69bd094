// Tier dispatch of the bfloat16-weight matrix-vector product.
#include "kernels/bgemv.h"

#include "kernels/cpu_isa.h"

namespace kivo {

void prepack_bgemv(int K, int N, float* x, unsigned short* W, float* y, int unused) {
  const CPU_ISA* isa = get_cpu_isa();
  if (isa->avx2)
    prepack_bgemv_avx2(K, N, x, W, y, unused);
  else if (isa->sse)
    prepack_bgemv_sse(K, N, x, W, y, unused);
  else
    prepack_bgemv_naive(K, N, x, W, y, unused);
}

}  // namespace kivo

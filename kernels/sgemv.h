// Float32 matrix-vector product y (N) = W (N rows x K) . x (K), AVX2 + FMA
// only (no run-time check, no dispatcher). No layer calls these; they are
// offered to a host.
#pragma once

namespace kivo {

// W packed by gemv_pack8_naive (kernels/common.h): groups of 8 rows, one
// k per 8 contiguous floats, then the N mod 8 remaining rows plain:
//
//   group g at 8*g*K:  k=0: r0 r1 .. r7 | k=1: r0 .. r7 | ...
//
// Row sums of a group, for K8 = 8*floor(K/8): four fused multiply-add
// chains from +0, s_m over the k < K8 with k mod 4 = m in ascending order;
// t = (s0 + s1) + (s2 + s3); then t = fma(x[k], w, t) for k = K8 .. K-1.
// A remaining row is one chain from +0 over k. Every y[0 .. N-1] is
// stored, nothing else; K <= 0 gives 0, N <= 0 writes nothing. The
// trailing int is accepted and not read.
void prepack_sgemv_avx2(int K, int N, float* x, float* W, float* y, int);

// The same bits from the plain row-major W (row n at n*K): the four partial
// sums of a row share one 128-bit register that takes the row's values four
// k at a time, so every partial sum sees the same operations in the same
// order as in the packed kernel (no transposes needed).
void sgemv_avx2(int K, int N, float* x, float* W, float* y, int);

}  // namespace kivo

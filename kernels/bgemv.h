// Bfloat16-weight matrix-vector product y (N) = W (N x K) . x (K), W as
// bfloat16 patterns packed by gemv_pack8_naive<unsigned short>
// (kernels/common.h). No layer calls these; they are offered to a host.
#pragma once

namespace kivo {

// Layout: groups of 8 rows, one k per 8 contiguous patterns, then the N mod
// 8 remaining rows plain:
//
//   group g at 8*g*K:  k=0: r0 r1 .. r7 | k=1: r0 .. r7 | ...
//
// A weight is the float whose upper 16 bits are its pattern (exact). Sums
// are fused multiply-adds in ascending k from +0; the tiers differ only in
// how they split them:
//   naive: one chain per row.
//   sse and avx2, rows of a group: four chains, p_m over the k with
//     k mod 4 = m; y = (p0 + p1) + (p2 + p3). (sse takes 4 values of k per
//     step on 4-float vectors; avx2 8 per step, then pairs, then a last odd
//     one, on 8-float vectors: the same chains.)
//   sse and avx2, remaining rows: one chain, as the naive tier.
// Every y[0 .. N-1] is stored, nothing else; K <= 0 gives 0, N <= 0 writes
// nothing. The trailing int is accepted and not read.
void prepack_bgemv_naive(int K, int N, float* x, unsigned short* W, float* y, int);
// Needs AVX and FMA (128-bit vectors).
void prepack_bgemv_sse(int K, int N, float* x, unsigned short* W, float* y, int);
// Needs AVX2 and FMA.
void prepack_bgemv_avx2(int K, int N, float* x, unsigned short* W, float* y, int);

// The avx2 tier when the processor has AVX2, else the sse tier when it has
// SSE, else the naive one.
void prepack_bgemv(int K, int N, float* x, unsigned short* W, float* y, int);

}  // namespace kivo

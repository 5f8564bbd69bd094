// Uint8-by-int8 matrix-vector product into int32: y (N) = W (N x K) . x (K)
// with x unsigned bytes and W signed bytes. No layer calls these; they are
// offered to a host.
#pragma once

namespace kivo {

// avx2 tier. W in the (4, 8) layout of gemv_prepack<signed char>(K, N, 4,
// 8, ...) (kernels/common.h), KB = 4*ceil(K/4):
//
//   group g at 8*g*KB, block b (k = 4b .. 4b+3) at 32*b inside it:
//     r0: w[4b] w[4b+1] w[4b+2] w[4b+3] | r1: .. | .. | r7: ..   (0 at k >= K)
//   then the N mod 8 remaining rows plain, KB bytes each.
//
// Rows of a group, per block: the unsigned-by-signed byte multiply-add that
// clamps each pair sum to 16 bits, pairs (4b, 4b+1) and (4b+2, 4b+3):
//   y += sat16(x[4b]*w[4b] + x[4b+1]*w[4b+1]) + sat16(x[4b+2]*w[4b+2] + x[4b+3]*w[4b+3])
// in wrapping int32. Remaining rows: the exact sum of x[k]*w[k] (wrapping
// int32, no clamping). x is read up to x[K-1] and never past it (the last
// K mod 4 bytes go into a zeroed word). Every y[0 .. N-1] is stored,
// nothing else; K <= 0 gives 0; N <= 0 writes nothing. The trailing int is
// accepted and not read. W is prefetched 512 bytes ahead into all cache
// levels.
void prepack_u8s8gemv_avx2(int K, int N, unsigned char* x, signed char* W, int* y, int);

// Portable tier, reached through the dispatcher only without AVX2. W in the
// (1, 32) layout, which none of the named packers makes: pack it with
// gemv_prepack<signed char>(K, N, 1, 32, ...):
//
//   group g at 32*g*K:  k=0: r0 .. r31 | k=1: r0 .. r31 | ...
//   then the N mod 32 remaining rows plain, K bytes each.
//
// Rows of a group: the exact sum of x[k]*w[k] (wrapping int32, no
// clamping). Remaining rows: each product as an integer, converted to float
// and added to a float sum from 0, the sum truncated to int32. Sizes as in
// the avx2 tier.
void prepack_u8s8gemv_naive(int K, int N, unsigned char* x, signed char* W, int* y, int);

// The avx2 tier when the processor has AVX2, else the naive one: the layout
// of W must be the one of the tier that runs.
void prepack_u8s8gemv(int K, int N, unsigned char* x, signed char* W, int* y, int);

}  // namespace kivo

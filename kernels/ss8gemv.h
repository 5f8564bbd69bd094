// Int8-weight matrix-vector product y (N) = scale * (W (N x K) . x (K)),
// W packed by gemv_pack8_naive<signed char> (kernels/common.h). AVX2 only.
// No layer calls these; they are offered to a host.
#pragma once

#include <cstdint>

namespace kivo {

// Each weight is converted exactly to float and the row sums are those of
// prepack_sgemv_avx2 (kernels/sgemv.h: four chains by k mod 4 over the
// first 8*floor(K/8) values of k, (s0 + s1) + (s2 + s3), the rest in
// order; remaining rows one chain), each multiplied by scale once before
// it is stored. A scale of 0 or NaN sets y[0 .. N-1] to 0 and reads nothing
// else; K <= 0 gives 0; N <= 0 writes nothing. offset and the trailing int
// are accepted and not read. The packed matrix is prefetched for a single
// pass (non-temporal), 4096 bytes ahead, or half the largest power of two
// not above K*N when K*N is smaller (no prefetch below 2).
void prepack_ss8gemv_avx2(int K, int N, float* x, signed char* W, float scale, float offset,
                          float* y, int);

// Runs the avx2 kernel, or without AVX2 writes "Error: prepack_ss8gemv has
// no available kernel" to standard error (no line end) and leaves y alone.
void prepack_ss8gemv(int K, int N, float* x, signed char* W, float scale, float offset, float* y,
                     int);

namespace internal {
// The prefetch distance in bytes for K x N: 4096 from K*N = 4096 on, else
// half the largest power of two not above K*N, 0 (no prefetch) below 2.
// K*N in 64 bits. Not exported.
__attribute__((visibility("hidden"))) int64_t Ss8gemvPrefetchDistance(int K, int N);
}  // namespace internal

}  // namespace kivo

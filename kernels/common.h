// Row-group packers for the matrix-vector kernels (kernels/sgemv.h,
// bgemv.h, ss8gemv.h, u8s8gemv.h) and printers of the lanes of a 256-bit
// vector.
#pragma once

#include <immintrin.h>

namespace kivo {

// Row-group layout (bk, br) of a row-major source W of N rows by K: with
// KB = bk * ceil(K / bk),
//
//   group g (rows g*br .. g*br+br-1) at g*br*KB; inside it k-block b at
//   b*br*bk, and in the block row r's bk values for k = b*bk .. b*bk+bk-1:
//
//     (1, 8):  k=0: r0 r1 .. r7 | k=1: r0 r1 .. r7 | ...
//     (4, 8):  r0:k0..k3 r1:k0..k3 .. r7:k0..k3 | r0:k4..k7 ...
//
//   values for k >= K are 0. The N mod br rows after the last group follow
//   in plain form, row r at br*floor(N/br)*KB + r*KB: K values, KB - K
//   zeros (with bk = 1, a copy of the source row).
//
// N * KB elements are written, src is only read; K <= 0 or N <= 0 writes
// nothing. Instances: T in {signed char, float, unsigned short}.

// (1, 8): the layout of prepack_sgemv_avx2, the bfloat16 kernels and
// prepack_ss8gemv_avx2.
template <typename T>
void gemv_pack8_naive(int K, int N, T* src, T* dst);
// (1, 16): read by no kernel.
template <typename T>
void gemv_pack16_naive(int K, int N, T* src, T* dst);
// (1, 16) when the processor record has avx512f, else (1, 8). No kernel
// reads 16-row groups: pack for the kernels with gemv_pack8_naive.
template <typename T>
void gemv_prepack(int K, int N, T* src, T* dst);
// Any (bk, br); bk < 1 or br < 1 writes nothing. (4, 8) is the layout of
// prepack_u8s8gemv_avx2, (1, 32) that of prepack_u8s8gemv_naive. Instance:
// signed char only.
template <typename T>
void gemv_prepack(int K, int N, int bk, int br, T* src, T* dst);

extern template void gemv_pack8_naive<signed char>(int, int, signed char*, signed char*);
extern template void gemv_pack8_naive<float>(int, int, float*, float*);
extern template void gemv_pack8_naive<unsigned short>(int, int, unsigned short*, unsigned short*);
extern template void gemv_pack16_naive<signed char>(int, int, signed char*, signed char*);
extern template void gemv_pack16_naive<float>(int, int, float*, float*);
extern template void gemv_pack16_naive<unsigned short>(int, int, unsigned short*, unsigned short*);
extern template void gemv_prepack<signed char>(int, int, signed char*, signed char*);
extern template void gemv_prepack<float>(int, int, float*, float*);
extern template void gemv_prepack<unsigned short>(int, int, unsigned short*, unsigned short*);
extern template void gemv_prepack<signed char>(int, int, int, int, signed char*, signed char*);

// Lane printers: every lane in lane order to standard output, each followed
// by one blank, no line end. They take the vector by value, so a caller
// builds with AVX (-mavx or -mavx2).
//   print256_u8: 32 unsigned bytes, "%d "     print256_s8: 32 signed bytes
//   print256_s16: 16 signed 16-bit values     print256_8i: 8 int32
//   print256_8f: 8 floats widened to double, "%.8f " (1.0 -> "1.00000000 ")
void print256_u8(__m256i v);
void print256_s8(__m256i v);
void print256_s16(__m256i v);
void print256_8i(__m256i v);
void print256_8f(__m256 v);

}  // namespace kivo

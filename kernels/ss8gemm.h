// Prepacked float32-by-int8 matrix multiply: C = scale * (A x W) with W in
// 16-column int8 panels (PackB<signed char, 16>). AVX2 only.
#pragma once

namespace kivo {

// Runs the avx2 tier, or writes "Error: prepack_ss8gemm has no available
// kernel" to stderr and leaves C alone. alpha, beta, lda, ldb, ldc, B and
// offset are accepted and not read; A has row stride K, C row stride N and
// packA holds GetPackASize(M, N, K) floats of scratch. M <= 0, N <= 0 or
// K < 0 returns without writing.
void prepack_ss8gemm(int M, int N, int K, float alpha, const float* A, float* packA, int lda,
                     const signed char* B, signed char* packB, float scale, float offset, int ldb,
                     float beta, float* C, int ldc);
void prepack_ss8gemm_avx2(int M, int N, int K, float alpha, const float* A, float* packA, int lda,
                          const signed char* B, signed char* packB, float scale, float offset,
                          int ldb, float beta, float* C, int ldc);

// Micro-kernels for groups of R = 1..6 rows; each handles rows
// 0 .. R*floor(M/R)-1 and ignores the rest. A is R-row packed (PackA_R;
// plain rows for R = 1). offset is not read.
void ss8kernel_1x16_avx2(int M, int N, int K, const float* A, const signed char* B, float scale,
                         float offset, float* C, int ldc);
void ss8kernel_2x16_avx2(int M, int N, int K, const float* A, const signed char* B, float scale,
                         float offset, float* C, int ldc);
void ss8kernel_3x16_avx2(int M, int N, int K, const float* A, const signed char* B, float scale,
                         float offset, float* C, int ldc);
void ss8kernel_4x16_avx2(int M, int N, int K, const float* A, const signed char* B, float scale,
                         float offset, float* C, int ldc);
void ss8kernel_5x16_avx2(int M, int N, int K, const float* A, const signed char* B, float scale,
                         float offset, float* C, int ldc);
void ss8kernel_6x16_avx2(int M, int N, int K, const float* A, const signed char* B, float scale,
                         float offset, float* C, int ldc);

}  // namespace kivo

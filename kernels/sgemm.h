// Prepacked float32 matrix multiply: C (M x N) = A (M x K) x B (K x N) with B
// packed beforehand by PrepackB<float> for the running tier.
#pragma once

namespace kivo {

// Every element of C is one chain of fused multiply-adds in ascending k from
// +0: acc = 0; acc = fma(A(i,k), B(k,j), acc) for k = 0..K-1; C(i,j) = acc.
// The bits do not depend on the tier or the tiling.
//
// A is read with row stride K and C written with row stride N whatever lda
// and ldc say; alpha, beta, lda, ldb, ldc and B are accepted and not read.
// packA is scratch of GetPackASize(M, N, K) floats; packB comes from
// PrepackB<float> of the same tier. M <= 0 or N <= 0 writes nothing; K <= 0
// sets C to 0. Without a tier (neither avx2 nor sse) C keeps its content.
void prepack_sgemm(int M, int N, int K, float alpha, const float* A, float* packA, int lda,
                   const float* B, float* packB, int ldb, float beta, float* C, int ldc);
void prepack_sgemm_avx2(int M, int N, int K, float alpha, const float* A, float* packA, int lda,
                        const float* B, float* packB, int ldb, float beta, float* C, int ldc);
void prepack_sgemm_sse(int M, int N, int K, float alpha, const float* A, float* packA, int lda,
                       const float* B, float* packB, int ldb, float beta, float* C, int ldc);

// Internal: the chains of C over the packed rows [k0, k1) of a B packed by
// PrepackB<float> with K rows. A is M x (k1 - k0), row stride k1 - k0; C
// is M x N, row stride N. from_c false starts the chains at 0 (every
// element written), true continues them from the values in C. So a call
// over [0, I) and then one over [I, K) from C give the bits of one
// prepack_sgemm over all K, on each tier. packA holds GetPackASize(M, N,
// k1 - k0) floats. k1 <= k0 writes zeros (from_c false) or nothing.
// Without a tier nothing is written.
__attribute__((visibility("hidden"))) void prepack_sgemm_rows(int M, int N, int K, int k0, int k1,
                                                              bool from_c, const float* A,
                                                              float* packA, const float* packB,
                                                              float* C);
__attribute__((visibility("hidden"))) void prepack_sgemm_rows_avx2(int M, int N, int K, int k0,
                                                                   int k1, bool from_c,
                                                                   const float* A, float* packA,
                                                                   const float* packB, float* C);
__attribute__((visibility("hidden"))) void prepack_sgemm_rows_sse(int M, int N, int K, int k0,
                                                                  int k1, bool from_c,
                                                                  const float* A, float* packA,
                                                                  const float* packB, float* C);

// Micro-kernels. A kernel of R rows handles every complete group of R rows
// among its M (group g of the R-row packed A at A + g*R*K; the 1-row kernels
// take row i at A + i*K) and ignores the rest; B is the packed operand, C has
// row stride ldc, columns >= N are never written.
//   avx2 (16-column panels): each element is the chain from 0, stored over C.
//   sse (8-column panels): full panels continue the chain from the old C; the
//   last panel's chains start at 0 and are then added to C.
void skernel_6x16_avx2(int M, int N, int K, const float* A, const float* B, float* C, int ldc);
void skernel_5x16_avx2(int M, int N, int K, const float* A, const float* B, float* C, int ldc);
void skernel_4x16_avx2(int M, int N, int K, const float* A, const float* B, float* C, int ldc);
void skernel_3x16_avx2(int M, int N, int K, const float* A, const float* B, float* C, int ldc);
void skernel_2x16_avx2(int M, int N, int K, const float* A, const float* B, float* C, int ldc);
void skernel_1x16_avx2(int M, int N, int K, const float* A, const float* B, float* C, int ldc);
void skernel_4x8_sse(int M, int N, int K, const float* A, const float* B, float* C, int ldc);
void skernel_3x8_sse(int M, int N, int K, const float* A, const float* B, float* C, int ldc);
void skernel_2x8_sse(int M, int N, int K, const float* A, const float* B, float* C, int ldc);
void skernel_1x8_sse(int M, int N, int K, const float* A, const float* B, float* C, int ldc);

}  // namespace kivo

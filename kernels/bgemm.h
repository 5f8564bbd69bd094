// Prepacked bfloat16-weight matrix multiply: C (M x N, float32) =
// A (M x K, float32) x B (K x N, bfloat16 patterns), B packed beforehand by
// PrepackB<unsigned short> for the running tier.
#pragma once

namespace kivo {

// Runs the avx2 tier (16-column panels), else the sse tier (8-column
// panels), else returns without touching C. alpha, beta, lda, ldb, ldc and B
// are accepted and not read: A has row stride K, C row stride N, packA holds
// GetPackASize(M, N, K) floats of scratch and packB comes from
// PrepackB<unsigned short> of the same tier. M <= 0 or N <= 0 writes nothing;
// K <= 0 leaves C all zeros.
void prepack_bgemm(int M, int N, int K, float alpha, const float* A, float* packA, int lda,
                   const unsigned short* B, unsigned short* packB, int ldb, float beta, float* C,
                   int ldc);
void prepack_bgemm_avx2(int M, int N, int K, float alpha, const float* A, float* packA, int lda,
                        const unsigned short* B, unsigned short* packB, int ldb, float beta,
                        float* C, int ldc);
void prepack_bgemm_sse(int M, int N, int K, float alpha, const float* A, float* packA, int lda,
                       const unsigned short* B, unsigned short* packB, int ldb, float beta,
                       float* C, int ldc);

// Micro-kernels for groups of R rows: each handles rows 0 .. R*floor(M/R)-1
// of the M it is given and ignores the rest. A is R-row packed (PackA_R), or
// plain rows of stride K for R = 1; B is the packed panels; C has row stride
// ldc. The layouts and the order of the sums are described in the tier files.
void bkernel_4x16_avx2(int M, int N, int K, const float* A, const unsigned short* B, float* C,
                       int ldc);
void bkernel_3x16_avx2(int M, int N, int K, const float* A, const unsigned short* B, float* C,
                       int ldc);
void bkernel_2x16_avx2(int M, int N, int K, const float* A, const unsigned short* B, float* C,
                       int ldc);
void bkernel_1x16_avx2(int M, int N, int K, const float* A, const unsigned short* B, float* C,
                       int ldc);
void bkernel_4x8_sse(int M, int N, int K, const float* A, const unsigned short* B, float* C,
                     int ldc);
void bkernel_3x8_sse(int M, int N, int K, const float* A, const unsigned short* B, float* C,
                     int ldc);
void bkernel_2x8_sse(int M, int N, int K, const float* A, const unsigned short* B, float* C,
                     int ldc);
void bkernel_1x8_sse(int M, int N, int K, const float* A, const unsigned short* B, float* C,
                     int ldc);

}  // namespace kivo

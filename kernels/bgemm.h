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

// Each element of C is the sum over k of A(i, k) x widened B(k, j) (the
// 16-bit pattern above 16 zero bits, exact), formed by fused multiply-adds in
// ascending k from +0:
//   rows in groups of four (and a leftover of three), and every row on the
//   sse tier: one chain;
//   avx2, a leftover of two rows: two partial sums, even k and odd k;
//   avx2, a leftover of one row: two partial sums over the first K - K%4
//   values, k%4 in {0, 2} and k%4 in {1, 3}, the last K%4 values of k going
//   to the first;
//   the element is first + second, one rounded addition.
//
// Micro-kernels for groups of R rows: each handles rows 0 .. R*floor(M/R)-1
// of the M it is given and ignores the rest. A is R-row packed (PackA_R), or
// plain rows of stride K for R = 1; B is the packed panels; C has row stride
// ldc and columns >= N are never written. The avx2 kernels store full panels
// over C (the orders above: 4x16 and 3x16 one chain, 2x16 the pairs, 1x16
// the fours); the sse kernels continue each full-panel chain from the old C.
// On both tiers the last, zero-padded panel's N % width sums start at 0 and
// are added into C.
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

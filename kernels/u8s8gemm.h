// Prepacked uint8-by-int8 matrix multiply into int32 sums, with W packed by
// PrepackBU8S8 (16-column panels, four k of a column adjacent). AVX2 only.
#pragma once

namespace kivo {

// C[i][j] = sum over groups g of four k of
//   sat16(a[4g]*w[4g][j] + a[4g+1]*w[4g+1][j]) + sat16(a[4g+2]*w[4g+2][j] + a[4g+3]*w[4g+3][j])
// in wrapping int32 (the processor's pairwise saturating byte multiply-add).
// Runs the avx2 tier, or writes "Error: prepack_u8s8gemm has no available
// kernel" to stderr and leaves C alone. A is read in place (row stride lda
// bytes, only the first K bytes of a row, never past them); packA, B and ldb
// are accepted and not read; every element of the M x N region of C (row
// stride ldc) is overwritten and nothing else; K = 0 gives zeros. M <= 0,
// N <= 0 or K < 0 returns without writing.
void prepack_u8s8gemm(int M, int N, int K, const unsigned char* A, unsigned char* packA, int lda,
                      const signed char* B, signed char* packB, int ldb, int* C, int ldc);
void prepack_u8s8gemm_avx2(int M, int N, int K, const unsigned char* A, unsigned char* packA,
                           int lda, const signed char* B, signed char* packB, int ldb, int* C,
                           int ldc);

// Micro-kernels for groups of R = 1..6 rows; each handles rows
// 0 .. R*floor(M/R)-1 (A and C advancing R rows per group) and ignores the
// rest.
void u8s8kernel_1x16_avx2(int M, int N, int K, const unsigned char* A, const signed char* B, int* C,
                          int lda, int ldc);
void u8s8kernel_2x16_avx2(int M, int N, int K, const unsigned char* A, const signed char* B, int* C,
                          int lda, int ldc);
void u8s8kernel_3x16_avx2(int M, int N, int K, const unsigned char* A, const signed char* B, int* C,
                          int lda, int ldc);
void u8s8kernel_4x16_avx2(int M, int N, int K, const unsigned char* A, const signed char* B, int* C,
                          int lda, int ldc);
void u8s8kernel_5x16_avx2(int M, int N, int K, const unsigned char* A, const signed char* B, int* C,
                          int lda, int ldc);
void u8s8kernel_6x16_avx2(int M, int N, int K, const unsigned char* A, const signed char* B, int* C,
                          int lda, int ldc);

}  // namespace kivo

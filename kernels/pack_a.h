// Row-group packing of the left operand (activations) of the prepacked
// multiplies, and the size of its scratch.
#pragma once

#include <cstdint>

namespace kivo {

// Floats of packA scratch for an M x K left operand: M*K + 16 (N is not
// read). Computed in 64 bits; negative sizes count as 0.
int64_t GetPackASize(int M, int N, int K);

// PackA_R: complete groups of R rows of A (row i at A + i*lda) into the
// R-row interleaved layout
//   out[g*R*K + k*R + r] = A[(g*R + r)*lda + k]
// so one group is a K x R block whose R values of one k are adjacent. Rows of
// an incomplete last group are not written. PackA_1 copies every row with row
// stride K. M <= 0 or K <= 0 writes nothing.
void PackA_1(int M, int K, const float* A, int lda, float* out);
void PackA_2(int M, int K, const float* A, int lda, float* out);
void PackA_3(int M, int K, const float* A, int lda, float* out);
void PackA_4(int M, int K, const float* A, int lda, float* out);
void PackA_5(int M, int K, const float* A, int lda, float* out);
void PackA_6(int M, int K, const float* A, int lda, float* out);
void PackA_7(int M, int K, const float* A, int lda, float* out);
void PackA_8(int M, int K, const float* A, int lda, float* out);
void PackA_9(int M, int K, const float* A, int lda, float* out);
void PackA_10(int M, int K, const float* A, int lda, float* out);
void PackA_11(int M, int K, const float* A, int lda, float* out);
void PackA_12(int M, int K, const float* A, int lda, float* out);
void PackA_13(int M, int K, const float* A, int lda, float* out);
void PackA_14(int M, int K, const float* A, int lda, float* out);
void PackA_15(int M, int K, const float* A, int lda, float* out);

}  // namespace kivo

// Row-major single-precision matrix multiply with the CBLAS argument list,
// plus a matrix-vector product and a transpose from the same family.
#pragma once

#include <cstdint>

namespace kivo {

enum CBLAS_ORDER { CblasRowMajor = 101 };
enum CBLAS_TRANSPOSE { CblasNoTrans = 111, CblasTrans = 112 };

// C (M x N, row stride ldc) from op(A) (M x K) and op(B) (K x N), all
// row-major. op(A)(i, k) is A[i*lda + k] for transA 111 and A[k*lda + i] for
// any other value; op(B)(k, j) is B[k*ldb + j] for transB 111 and B[j*ldb + k]
// for any other value.
//
// Every written element is one chain of fused multiply-adds in ascending k
// from its start value; the start value depends on transB:
//   transB 111:   old C when beta == 1, else 0 (the old C is not read);
//   other transB: 0 when beta == 0 (the old C is not read), else C * beta.
// order is not read and alpha is not applied. M <= 0 or N <= 0 writes
// nothing; K <= 0 writes the start values. Needs no scratch beyond a 64 KB
// stack buffer.
void cblas_sgemm(CBLAS_ORDER order, CBLAS_TRANSPOSE transA, CBLAS_TRANSPOSE transB, int M, int N,
                 int K, float alpha, const float* A, int lda, const float* B, int ldb, float beta,
                 float* C, int ldc);

// The two forms that cblas_sgemm selects by transB (111 the first, any other
// value the second). transA addresses A as in cblas_sgemm.
void _cblas_sgemm_rowmajor_notrans(CBLAS_TRANSPOSE transA, int M, int N, int K, float alpha,
                                   const float* A, int lda, const float* B, int ldb, float beta,
                                   float* C, int ldc);
void _cblas_sgemm_rowmajor_transB(CBLAS_TRANSPOSE transA, int M, int N, int K, float alpha,
                                  const float* A, int lda, const float* B, int ldb, float beta,
                                  float* C, int ldc);

// y (M) from A (M x N, read with row stride N) and x (N): when |beta| < 1e-6
// y is first cleared; then y[i] = fma chain over k from beta * y[i].
// order, trans, alpha, lda, incx and incy are not read.
void cblas_sgemv(CBLAS_ORDER order, CBLAS_TRANSPOSE trans, int M, int N, float alpha,
                 const float* A, int lda, const float* x, int incx, float beta, float* y, int incy);

// The multiply of cblas_sgemm (transA and transB 111, beta 0) with a B that
// is never stored whole: pack(ctx, k0, kb, j0, nb, w, buf) writes rows
// [k0, k0 + kb) of columns [j0, j0 + nb) of B into buf, element (k, j) at
// buf[(k - k0) * w + (j - j0)], and zeros in columns nb .. w - 1; w is a
// multiple of 8 and kb * w + 8 <= kPanelFloats (pack may spill up to 8
// floats past row kb - 1). buf is the caller's scratch of kPanelFloats
// floats. Each element of C (row stride ldc) is the chain from
// 0 over ascending k, bit for bit what cblas_sgemm gives on the stored B.
struct PanelSource {
  void (*pack)(const void* ctx, int k0, int kb, int64_t j0, int nb, int w, float* buf);
  const void* ctx;
};
constexpr int kPanelFloats = 16384;
__attribute__((visibility("hidden"))) void sgemm_panel_source(int M, int N, int K,
                                                              const float* A, int lda,
                                                              const PanelSource& B, float* buf,
                                                              float* C, int ldc);

// The same multiply with B read in place: B(k, j) = base[off[k] + j], rows
// that may overlap (a convolution's shifted image). Columns of the last,
// partial tile are packed through buf (kPanelFloats floats); nothing at or
// beyond base[off[k] + N] is read. packA is scratch of M * K floats (A's
// row groups interleaved). Each element of C is the chain from 0 over
// ascending k.
__attribute__((visibility("hidden"))) void sgemm_offset_rows(int M, int N, int K, const float* A,
                                                             int lda, const float* base,
                                                             const int64_t* off, float* packA,
                                                             float* buf, float* C, int ldc);

// The same multiply with B(k, j) = base[off[k] + col[j]]: the columns of B
// at any offsets, read in place (a convolution's output positions in its
// padded image), its vectors along the rows of C. A comes packed by
// pack_offset_cols_a. B is read up to 5 floats past its last column run.
// Each element of C is the chain from 0 over ascending k, then, when bias
// is set, bias[row] + the chain (the same sum as adding the bias to the
// stored chain afterwards), then, when relu is set, +0 where 0 > that
// value (the value itself otherwise, NaN included).
__attribute__((visibility("hidden"))) void sgemm_offset_cols(int M, int N, int K,
                                                             const float* packA,
                                                             const float* base,
                                                             const int64_t* off,
                                                             const int64_t* col,
                                                             const float* bias, bool relu,
                                                             float* C, int ldc);
// A (M x K, row stride lda) for sgemm_offset_cols: blocks of 16 rows,
// k-major (row o0 + o, column k at packA[o0 * K + 16 * k + o]), the rows
// past M zero; offset_cols_a_floats(M, K) floats, 32-byte aligned.
__attribute__((visibility("hidden"))) void pack_offset_cols_a(int M, int K, const float* A,
                                                              int lda, float* packA);
inline int64_t offset_cols_a_floats(int64_t M, int64_t K) {
  return (M + 15) / 16 * 16 * K;
}

// dst (N x M) = transpose of src (M x N, row-major). The first pointer is the
// destination; the arrays must not overlap.
void cblas_transpose(float* dst, float* src, int M, int N);

}  // namespace kivo

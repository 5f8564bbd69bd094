// Column-panel packing of the right operand (weights) of the prepacked
// multiplies, and the sizes of the packed buffers. The layout depends on the
// running tier (kernels/cpu_isa.h): a buffer is valid only for the tier that
// wrote it.
#pragma once

#include <cstdint>

namespace kivo {

// Panel layout, NB columns per panel (G = 1):
//
//   panel 0            panel 1
//   k=0: b00 .. b0,NB-1 | ...      panel p is K*NB contiguous elements,
//   k=1: b10 .. b1,NB-1 | ...      one k row is NB contiguous elements:
//   ...                            out[(j/NB)*K*NB + k*NB + j%NB] = B[k][j]
//
// Columns j >= N of the last panel are 0; ceil(N/NB)*NB*K elements are
// written.
//
// Grouped layout for the uint8-by-int8 multiply (G = 4): K4 = ceil(K/4),
// the four consecutive k of one column are adjacent:
//   out[(j/NB)*K4*NB*4 + (k/4)*NB*4 + (j%NB)*4 + k%4] = B[k][j]
// with 0 at k >= K or j >= N.
//
// Row k of B is read at B + k*ldb. K <= 0 or N <= 0 writes nothing.
// Instances: T in {float, unsigned short, signed char} x NB in {16, 32} with
// G = 1, and signed char x NB in {16, 32} with G = 4.
template <typename T, int NB, int G = 1>
void PackB(int K, int N, const T* B, int ldb, T* out);

// Packs B for the running tier: 16-column panels with avx2, 8-column panels
// with sse only, nothing without either. M is not read. Size `out` with
// GetPackBSize(M, N, K) elements (note the argument order).
// Instances: float, unsigned short (bfloat16 patterns), signed char.
template <typename T>
void PrepackB(int M, int K, int N, const T* B, int ldb, T* out);

// int8 B for the uint8-by-int8 multiply: PackB<signed char, 16, 4> with avx2,
// nothing otherwise. M is not read. Size `out` with GetPackBSizeU8S8 bytes.
void PrepackBU8S8(int M, int K, int N, const signed char* B, int ldb, signed char* out);

// Elements of the packed type for PrepackB: avx2 16*ceil(N/16)*K + 16; sse
// 8*ceil(N/8)*K + 16; else 0. M is not read.
int64_t GetPackBSize(int M, int N, int K);
// Bytes for PrepackBU8S8: avx2 64*ceil(K/4)*ceil(N/16) + 16; else 0.
int64_t GetPackBSizeU8S8(int M, int N, int K);
// Both compute in 64 bits; negative sizes count as 0.

extern template void PackB<float, 16>(int, int, const float*, int, float*);
extern template void PackB<float, 32>(int, int, const float*, int, float*);
extern template void PackB<unsigned short, 16>(int, int, const unsigned short*, int,
                                               unsigned short*);
extern template void PackB<unsigned short, 32>(int, int, const unsigned short*, int,
                                               unsigned short*);
extern template void PackB<signed char, 16>(int, int, const signed char*, int, signed char*);
extern template void PackB<signed char, 32>(int, int, const signed char*, int, signed char*);
extern template void PackB<signed char, 16, 4>(int, int, const signed char*, int, signed char*);
extern template void PackB<signed char, 32, 4>(int, int, const signed char*, int, signed char*);

extern template void PrepackB<float>(int, int, int, const float*, int, float*);
extern template void PrepackB<unsigned short>(int, int, int, const unsigned short*, int,
                                              unsigned short*);
extern template void PrepackB<signed char>(int, int, int, const signed char*, int, signed char*);

}  // namespace kivo

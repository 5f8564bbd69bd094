// CBLAS-style float multiply: 256-bit register tiles over a B panel packed
// into a stack buffer, blocked over k. Built with AVX2 and FMA; no processor
// check.
#include "kernels/cblas_x86.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "kernels/transpose8x8.h"

namespace kivo {
namespace {

using Index = std::ptrdiff_t;

// Where each element's chain starts in the first k block. Later k blocks
// continue the chain from the value stored in C, which is the same float the
// register held, so blocking over k does not change any bit.
enum StartMode { kStartZero, kStartC, kStartScaledC };

// Packed-B buffer: 64 KB on the stack, holding one k block (at most kMaxKc
// rows) of one or two 16-column panels, or of one wide panel of the small-M
// tiles.
constexpr int kBufFloats = 16384;
constexpr int kMaxKc = 448;
constexpr int kMaxNv = 8;
constexpr int kInPlaceKc = 16;
// k block of a panel packed by the first row group: the panel (kc x 16)
// and the A rows of a group stay in L1.
constexpr int kPackKc = 320;
constexpr Index kL2Bytes = 512 * 1024;
// Widest tile (in 8-float vectors) per row count: small M gets wide tiles so
// that enough independent chains hide the FMA latency.
constexpr int kNvForRows[7] = {0, 8, 6, 4, 3, 2, 2};

inline __m256i LaneMask(int n) {
  alignas(32) static const int32_t kTable[16] = {-1, -1, -1, -1, -1, -1, -1, -1,
                                                 0,  0,  0,  0,  0,  0,  0,  0};
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kTable + 8 - n));
}

// One k step of a tile: acc[r][v] += a(r) * b[v], a(r) broadcast from ap(r).
template <int MR, int NV, typename APtr>
inline __attribute__((always_inline)) void FmaStep(__m256 (&acc)[MR][NV], const __m256 (&bv)[NV],
                                                   APtr ap) {
#pragma GCC unroll 16
  for (int r = 0; r < MR; ++r) {
    const __m256 av = _mm256_broadcast_ss(ap(r));
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) acc[r][v] = _mm256_fmadd_ps(av, bv[v], acc[r][v]);
  }
}

template <int MR, int NV>
inline __attribute__((always_inline)) void StoreTile(const __m256 (&acc)[MR][NV], float* c,
                                                     Index ldc) {
#pragma GCC unroll 16
  for (int r = 0; r < MR; ++r)
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) _mm256_storeu_ps(c + r * ldc + 8 * v, acc[r][v]);
}

// Micro-kernel family: C tile of MR rows x (8*NV) columns.
//
//   A: unpacked. kTransA false: op(A)(r, k) = a[r*lda + k];
//      kTransA true:            op(A)(r, k) = a[k*lda + r].
//   B: kb rows of 8*NV floats, row stride ldbp (the packed panel, or B itself
//      when its rows are read in place).
//
//        k ->     b[0*ldbp + 0 .. 8*NV)
//                 b[1*ldbp + 0 .. 8*NV)   one row of the panel per k
//                 ...
//
//   C: MR x (8*NV), row stride ldc, all read (unless the start is zero) and
//      written.
//   Remainders are the driver's: the last row group takes the kernel with
//   MR = rows left; a last panel narrower than 8*NV is packed with zero
//   columns up to the next multiple of 8 and its C tile runs on a copy.
//   Per element: acc = start; for k ascending: acc = fma(a, b, acc). The
//   first operation at start kStartScaledC is one rounded product C*beta.
//   kPack 1: the B rows read (in place, stride ldbp) are also stored to
//   pack[k*8*NV ..], the panel the driver's later row groups read, so the
//   panel costs no pass of its own. kPack 2: as 1, and next (kb rows,
//   stride ldbp) is the next panel's source, prefetched a row per k. pack
//   and next are not read otherwise.
template <int MR, int NV, bool kTransA, int kPack = 0>
void KernelMxN(int kb, const float* a, Index lda, const float* b, Index ldbp, float* c, Index ldc,
               StartMode start, float beta, float* pack, const float* next) {
  __m256 acc[MR][NV];
  if (start == kStartZero) {
#pragma GCC unroll 16
    for (int r = 0; r < MR; ++r)
#pragma GCC unroll 8
      for (int v = 0; v < NV; ++v) acc[r][v] = _mm256_setzero_ps();
  } else {
    const __m256 vbeta = _mm256_set1_ps(beta);
#pragma GCC unroll 16
    for (int r = 0; r < MR; ++r) {
#pragma GCC unroll 8
      for (int v = 0; v < NV; ++v) {
        const __m256 x = _mm256_loadu_ps(c + r * ldc + 8 * v);
        acc[r][v] = start == kStartScaledC ? _mm256_mul_ps(x, vbeta) : x;
      }
    }
  }

  if (kTransA) {
#pragma GCC unroll 2
    for (int k = 0; k < kb; ++k) {
      const float* bk = b + k * ldbp;
      const float* ak = a + k * lda;
      __m256 bv[NV];
#pragma GCC unroll 8
      for (int v = 0; v < NV; ++v) bv[v] = _mm256_loadu_ps(bk + 8 * v);
      if (kPack) {
#pragma GCC unroll 8
        for (int v = 0; v < NV; ++v) _mm256_store_ps(pack + k * 8 * NV + 8 * v, bv[v]);
      }
      if (kPack == 2) {
        const char* nk = reinterpret_cast<const char*>(next + k * ldbp);
        _mm_prefetch(nk, _MM_HINT_T1);
        _mm_prefetch(nk + 32 * NV - 4, _MM_HINT_T1);
      }
      FmaStep(acc, bv, [&](int r) { return ak + r; });
    }
  } else {
    const float* ar[MR];
#pragma GCC unroll 16
    for (int r = 0; r < MR; ++r) ar[r] = a + r * lda;
#pragma GCC unroll 2
    for (int k = 0; k < kb; ++k) {
      const float* bk = b + k * ldbp;
      __m256 bv[NV];
#pragma GCC unroll 8
      for (int v = 0; v < NV; ++v) bv[v] = _mm256_loadu_ps(bk + 8 * v);
      if (kPack) {
#pragma GCC unroll 8
        for (int v = 0; v < NV; ++v) _mm256_store_ps(pack + k * 8 * NV + 8 * v, bv[v]);
      }
      if (kPack == 2) {
        const char* nk = reinterpret_cast<const char*>(next + k * ldbp);
        _mm_prefetch(nk, _MM_HINT_T1);
        _mm_prefetch(nk + 32 * NV - 4, _MM_HINT_T1);
      }
      FmaStep(acc, bv, [&](int r) { return ar[r] + k; });
    }
  }

  StoreTile(acc, c, ldc);
}

// The same tile with B rows read in place: row k of the tile is rows[k] +
// j0 (8*NV floats). A is the group's rows interleaved, a[k*MR + r], so the
// MR values of one k share a cache line.
template <int MR, int NV>
void KernelRowsMxN(int kb, const float* a, const float* const* rows, Index j0, float* c, Index ldc,
                   StartMode start) {
  __m256 acc[MR][NV];
#pragma GCC unroll 16
  for (int r = 0; r < MR; ++r)
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v)
      acc[r][v] = start == kStartZero ? _mm256_setzero_ps() : _mm256_loadu_ps(c + r * ldc + 8 * v);
#pragma GCC unroll 2
  for (int k = 0; k < kb; ++k) {
    const float* bk = rows[k] + j0;
    __m256 bv[NV];
#pragma GCC unroll 8
    for (int v = 0; v < NV; ++v) bv[v] = _mm256_loadu_ps(bk + 8 * v);
    FmaStep(acc, bv, [&](int r) { return a + k * MR + r; });
  }
  StoreTile(acc, c, ldc);
}

// Channel tiles: 6 columns x 16 rows of C with the vectors along the rows.
//
//   A: packed by pack_offset_cols_a, w[k*16 + o] the A value of row o.
//   B: broadcast, B(k, p) = b1[off[k] + p] for tile column p < S and
//      b2[off[k] + p] for p >= S (a tile over two runs of columns; S = 6
//      is one run). All 6 columns are read even when fewer are stored.
//   state: the 12 vectors of the tile's chains between k blocks, column p's
//      16 rows at state[16p ..].
//
//        k ->   w[16k .. 16k + 16)   x   b1[off[k] + 0 .. S), b2[off[k] + S .. 6)
//
// One call runs the chains over kb k steps, from 0 (first) or from state,
// and stores them to state. Per element: acc = 0; for k ascending: acc =
// fma(a, b, acc); a chain that waits in state is the same float the
// register held, so the k blocks change no bit.
constexpr int kChannelCols = 6;
struct ChannelTile {
  int j0, n, S;
  const float *b1, *b2;
};
// Where a finished tile goes (StoreChannelTile's arguments).
struct ChannelStore {
  int np, no;
  const float* bias;
  bool relu;
  float* c;
  Index ldc;
};

// A finished tile's chains to C: each element, then bias[o] + it
// when bias is set (16 floats), then, when relu is set, +0 where 0 > it
// (the element itself otherwise, NaN included). np columns and no rows
// are stored (c[o*ldc + p]).
inline __attribute__((always_inline)) void StoreChannelTile(__m256 (&acc)[kChannelCols][2], int np,
                                                            int no, const float* bias, bool relu,
                                                            float* c, Index ldc) {
  constexpr int NP = kChannelCols;
  const __m256 zero = _mm256_setzero_ps();
#pragma GCC unroll 2
  for (int v = 0; v < 2; ++v) {
    const __m256 bv = bias ? _mm256_loadu_ps(bias + 8 * v) : zero;
#pragma GCC unroll 16
    for (int p = 0; p < NP; ++p) {
      __m256 x = acc[p][v];
      if (bias) x = _mm256_add_ps(bv, x);
      if (relu) x = _mm256_andnot_ps(_mm256_cmp_ps(zero, x, _CMP_GT_OQ), x);
      acc[p][v] = x;
    }
  }
  if (np == NP && no == 16) {
    // Each vector of 8 rows transposed into rows of 6 columns, stored as 4
    // + 2 floats: columns 0-3 through a 4 x 8 transpose, 4-5 through one
    // interleave.
#pragma GCC unroll 2
    for (int v = 0; v < 2; ++v) {
      float* cv = c + 8 * v * ldc;
      const __m256 t0 = _mm256_unpacklo_ps(acc[0][v], acc[1][v]);
      const __m256 t1 = _mm256_unpackhi_ps(acc[0][v], acc[1][v]);
      const __m256 t2 = _mm256_unpacklo_ps(acc[2][v], acc[3][v]);
      const __m256 t3 = _mm256_unpackhi_ps(acc[2][v], acc[3][v]);
      const __m256 u[4] = {_mm256_shuffle_ps(t0, t2, 0x44), _mm256_shuffle_ps(t0, t2, 0xEE),
                           _mm256_shuffle_ps(t1, t3, 0x44), _mm256_shuffle_ps(t1, t3, 0xEE)};
      // u[o] holds row o in its low half and row o + 4 in its high half.
#pragma GCC unroll 4
      for (int o = 0; o < 4; ++o) {
        _mm_storeu_ps(cv + o * ldc, _mm256_castps256_ps128(u[o]));
        _mm_storeu_ps(cv + (o + 4) * ldc, _mm256_extractf128_ps(u[o], 1));
      }
      // Columns 4-5: rows 0, 1 | 4, 5 in t4's halves, rows 2, 3 | 6, 7 in t5's.
      const __m256 t4 = _mm256_unpacklo_ps(acc[4][v], acc[5][v]);
      const __m256 t5 = _mm256_unpackhi_ps(acc[4][v], acc[5][v]);
      const __m128 q[4] = {_mm256_castps256_ps128(t4), _mm256_castps256_ps128(t5),
                           _mm256_extractf128_ps(t4, 1), _mm256_extractf128_ps(t5, 1)};
#pragma GCC unroll 2
      for (int h = 0; h < 2; ++h) {
        float* r = cv + 4 * h * ldc + 4;
        _mm_storel_pi(reinterpret_cast<__m64*>(r), q[2 * h]);
        _mm_storeh_pi(reinterpret_cast<__m64*>(r + ldc), q[2 * h]);
        _mm_storel_pi(reinterpret_cast<__m64*>(r + 2 * ldc), q[2 * h + 1]);
        _mm_storeh_pi(reinterpret_cast<__m64*>(r + 3 * ldc), q[2 * h + 1]);
      }
    }
    return;
  }
  alignas(32) float buf[NP][16];
#pragma GCC unroll 16
  for (int p = 0; p < NP; ++p) {
    _mm256_store_ps(buf[p], acc[p][0]);
    _mm256_store_ps(buf[p] + 8, acc[p][1]);
  }
  for (int o = 0; o < no; ++o)
    for (int p = 0; p < np; ++p) c[o * ldc + p] = buf[p][o];
}

template <int S>
inline __attribute__((always_inline)) void ChannelSteps(int kb, const float* w, const float* b1,
                                                        const float* b2, const int64_t* off,
                                                        float* state, bool first,
                                                        const ChannelStore* last) {
  constexpr int NP = kChannelCols;
  __m256 acc[NP][2];
#pragma GCC unroll 16
  for (int p = 0; p < NP; ++p) {
    acc[p][0] = first ? _mm256_setzero_ps() : _mm256_load_ps(state + 16 * p);
    acc[p][1] = first ? _mm256_setzero_ps() : _mm256_load_ps(state + 16 * p + 8);
  }
#pragma GCC unroll 2
  for (int k = 0; k < kb; ++k) {
    const float* r1 = b1 + off[k];
    const float* r2 = b2 + off[k];
    const __m256 w0 = _mm256_load_ps(w + 16 * k), w1 = _mm256_load_ps(w + 16 * k + 8);
#pragma GCC unroll 16
    for (int p = 0; p < NP; ++p) {
      const __m256 b = _mm256_broadcast_ss(p < S ? r1 + p : r2 + p);
      acc[p][0] = _mm256_fmadd_ps(w0, b, acc[p][0]);
      acc[p][1] = _mm256_fmadd_ps(w1, b, acc[p][1]);
    }
  }
  if (last) {
    StoreChannelTile(acc, last->np, last->no, last->bias, last->relu, last->c, last->ldc);
    return;
  }
#pragma GCC unroll 16
  for (int p = 0; p < NP; ++p) {
    _mm256_store_ps(state + 16 * p, acc[p][0]);
    _mm256_store_ps(state + 16 * p + 8, acc[p][1]);
  }
}

// One k block of nt tiles, tile t's chains in state + 96t; the last block
// stores them to C (c: the tiles' first row).
void ChannelBlock(int kb, const float* w, const int64_t* off, const ChannelTile* tiles, int nt,
                  float* state, bool first, bool last, int no, const float* bias, bool relu,
                  float* c, Index ldc) {
  for (int t = 0; t < nt; ++t) {
    const ChannelTile& x = tiles[t];
    float* st = state + 16 * kChannelCols * t;
    const ChannelStore store{x.n, no, bias, relu, c + x.j0, ldc};
    const ChannelStore* to = last ? &store : nullptr;
    switch (x.S) {
      case 1: ChannelSteps<1>(kb, w, x.b1, x.b2, off, st, first, to); break;
      case 2: ChannelSteps<2>(kb, w, x.b1, x.b2, off, st, first, to); break;
      case 3: ChannelSteps<3>(kb, w, x.b1, x.b2, off, st, first, to); break;
      case 4: ChannelSteps<4>(kb, w, x.b1, x.b2, off, st, first, to); break;
      case 5: ChannelSteps<5>(kb, w, x.b1, x.b2, off, st, first, to); break;
      default: ChannelSteps<6>(kb, w, x.b1, x.b2, off, st, first, to); break;
    }
  }
}

using RowsKernelFn = void (*)(int, const float*, const float* const*, Index, float*, Index,
                              StartMode);

template <int MR, int NV>
constexpr RowsKernelFn RowsEntry() {
  if constexpr (NV <= kNvForRows[MR])
    return &KernelRowsMxN<MR, NV>;
  else
    return nullptr;
}

template <int MR>
constexpr std::array<RowsKernelFn, 4> RowsRow() {
  return {RowsEntry<MR, 1>(), RowsEntry<MR, 2>(), RowsEntry<MR, 3>(), RowsEntry<MR, 4>()};
}

// [rows 1..6][vectors 1..4].
constexpr std::array<std::array<RowsKernelFn, 4>, 6> kRowsKernels = {
    RowsRow<1>(), RowsRow<2>(), RowsRow<3>(), RowsRow<4>(), RowsRow<5>(), RowsRow<6>()};

using KernelFn = void (*)(int, const float*, Index, const float*, Index, float*, Index, StartMode,
                          float, float*, const float*);

// Table [rows 1..6][vectors 1..8]; null where the tile would not fit the
// sixteen vector registers (rows * vectors <= 12).
template <bool kTransA, int MR, int NV>
constexpr KernelFn Entry() {
  if constexpr (NV <= kNvForRows[MR])
    return &KernelMxN<MR, NV, kTransA>;
  else
    return nullptr;
}

template <bool kTransA, int MR>
struct Row {
  KernelFn fn[kMaxNv] = {Entry<kTransA, MR, 1>(), Entry<kTransA, MR, 2>(), Entry<kTransA, MR, 3>(),
                         Entry<kTransA, MR, 4>(), Entry<kTransA, MR, 5>(), Entry<kTransA, MR, 6>(),
                         Entry<kTransA, MR, 7>(), Entry<kTransA, MR, 8>()};
};

template <bool kTransA>
KernelFn PickKernel(int mr, int nv) {
  static const Row<kTransA, 1> r1;
  static const Row<kTransA, 2> r2;
  static const Row<kTransA, 3> r3;
  static const Row<kTransA, 4> r4;
  static const Row<kTransA, 5> r5;
  static const Row<kTransA, 6> r6;
  const KernelFn* rows[6] = {r1.fn, r2.fn, r3.fn, r4.fn, r5.fn, r6.fn};
  return rows[mr - 1][nv - 1];
}

// buf[k*w + c] = op(B)(k0 + k, j0 + c) for c < nb, 0 for nb <= c < w;
// op(B)(k, j) = B[k*ldb + j]. w is a multiple of 8.
void PackBRows(const float* B, Index ldb, int kb, int nb, int w, float* buf) {
  const int nfull = nb / 8;
  const int rem = nb % 8;
  const __m256i mask = LaneMask(rem);
  for (int k = 0; k < kb; ++k) {
    const float* src = B + k * ldb;
    float* dst = buf + k * w;
    // The next chunk's part of this row: rows lie ldb apart, too far for the
    // hardware prefetcher, so fetch it while this panel is being multiplied.
    for (int j = w; j < 2 * w; j += 16)
      _mm_prefetch(reinterpret_cast<const char*>(src + j), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(src + 2 * w - 1), _MM_HINT_T0);
    int v = 0;
    for (; v < nfull; ++v) _mm256_store_ps(dst + 8 * v, _mm256_loadu_ps(src + 8 * v));
    if (rem) {
      _mm256_store_ps(dst + 8 * v, _mm256_maskload_ps(src + 8 * v, mask));
      ++v;
    }
    for (; v < w / 8; ++v) _mm256_store_ps(dst + 8 * v, _mm256_setzero_ps());
  }
}

// As PackBRows with op(B)(k, j) = B[j*ldb + k] (B stored N x K).
void PackBCols(const float* B, Index ldb, int kb, int nb, int w, float* buf) {
  const int kfull = kb - kb % 8;
  int c = 0;
  for (; c + 8 <= nb; c += 8) {
    const float* src = B + c * ldb;
    int k = 0;
    // Eight rows of B (8 floats each) become eight panel rows.
    for (; k < kfull; k += 8) Transpose8x8(src + k, ldb, buf + k * w + c, w);
    for (; k < kb; ++k)
      for (int i = 0; i < 8; ++i) buf[k * w + c + i] = src[i * ldb + k];
  }
  for (int k = 0; k < kb; ++k) {
    float* dst = buf + k * w;
    for (int i = c; i < nb; ++i) dst[i] = B[i * ldb + k];
    for (int i = nb; i < w; ++i) dst[i] = 0.0f;
  }
}

// One C tile of mr rows x nb columns through kernel (8*nv columns). A
// partial tile (not whole) runs on a copy so that the kernel needs no masks
// (they would take registers from the accumulators).
void RunTile(KernelFn kernel, bool whole, int kb, const float* a, Index lda, const float* b,
             Index ldbp, float* c, Index ldc, int mr, int nv, int nb, StartMode start,
             float beta) {
  if (whole) {
    kernel(kb, a, lda, b, ldbp, c, ldc, start, beta, nullptr, nullptr);
    return;
  }
  alignas(32) float tile[6 * 8 * kMaxNv] = {};
  const int tw = 8 * nv;
  if (start != kStartZero)
    for (int r = 0; r < mr; ++r) std::copy(c + r * ldc, c + r * ldc + nb, tile + r * tw);
  kernel(kb, a, lda, b, ldbp, tile, tw, start, beta, nullptr, nullptr);
  for (int r = 0; r < mr; ++r) std::copy(tile + r * tw, tile + r * tw + nb, c + r * ldc);
}

// Prefetches rows x n floats starting at p, rows ld apart.
inline void PrefetchRows(const float* p, Index ld, int rows, int n) {
  for (int r = 0; r < rows; ++r)
    for (int j = 0; j < n + 15; j += 16)
      _mm_prefetch(reinterpret_cast<const char*>(p + r * ld + std::min(j, n - 1)), _MM_HINT_T0);
}

// Start values only (K <= 0).
void WriteStart(int M, int N, float* C, Index ldc, StartMode start, float beta) {
  if (start == kStartC) return;
  for (int i = 0; i < M; ++i) {
    float* c = C + i * ldc;
    for (int j = 0; j < N; ++j) c[j] = start == kStartZero ? 0.0f : c[j] * beta;
  }
}

// Loop order: k blocks outermost (each continues the chains from C), then
// panels of one tile width, then row groups, each running over the panel.
// An untransposed B is packed by the first row group's kernel on the way
// (kPack), so the panel is read from its source once and from L1 by the
// other row groups.
template <bool kTransA>
void Gemm(int M, int N, int K, const float* A, Index lda, const float* B, Index ldb, bool transB,
          StartMode start0, float beta, float* C, Index ldc) {
  if (M <= 0 || N <= 0) return;
  if (K <= 0) {
    WriteStart(M, N, C, ldc, start0, beta);
    return;
  }
  const int mr_main = std::min(M, 6);
  const int nv_main = kNvForRows[mr_main];
  const int w_main = 8 * nv_main;
  // With a single row group a packed panel would be used once, so packing
  // costs as much as the multiply: read B in place when its rows are
  // contiguous and the panel is whole. Short k blocks then keep the B rows
  // of a block few enough to stream (C is small and stays in cache).
  const bool in_place = !transB && M <= 6;
  const bool pack_first = !transB && !in_place;
  const int kc_cap = in_place     ? kInPlaceKc
                     : pack_first ? kPackKc
                                  : std::min(kMaxKc, kBufFloats / w_main);
  const int nk = (K + kc_cap - 1) / kc_cap;
  const int kc = (K + nk - 1) / nk;
  alignas(64) float buf[kBufFloats];

  for (int k0 = 0; k0 < K; k0 += kc) {
    const int kb = std::min(kc, K - k0);
    const StartMode start = k0 == 0 ? start0 : kStartC;
    const bool far_b = Index(kb) * ldb * Index(sizeof(float)) > kL2Bytes;
    for (int j0 = 0; j0 < N; j0 += w_main) {
      const int nb = std::min(w_main, N - j0);
      const int nv = (nb + 7) / 8;
      // Untransposed B: the panel's first element.
      const float* src = transB ? B : B + k0 * ldb + j0;
      const bool whole = nb == w_main;
      const float* bp;
      Index ldbp;
      if (in_place && whole) {
        bp = src;
        ldbp = ldb;
        if (j0 + 2 * w_main <= N) PrefetchRows(src + w_main, ldb, kb, w_main);
      } else {
        if (transB)
          PackBCols(B + j0 * ldb + k0, ldb, kb, nb, 8 * nv, buf);
        else if (!(pack_first && whole))
          PackBRows(src, ldb, kb, nb, 8 * nv, buf);
        bp = buf;
        ldbp = 8 * nv;
      }
      for (int i = 0; i < M; i += mr_main) {
        const int mr = std::min(mr_main, M - i);
        const float* a = kTransA ? A + k0 * lda + i : A + i * lda + k0;
        float* c = C + i * ldc + j0;
        // The next row group's C tile: its rows are ldc apart, beyond the
        // reach of the hardware prefetcher.
        if (i + mr_main < M)
          PrefetchRows(c + mr_main * ldc, ldc, std::min(mr_main, M - i - mr_main), nb);
        if (pack_first && whole && i == 0) {
          // M > 6 here, so the first group is a full 6-row tile. A B whose
          // rows span more than L2 also has the next panel's rows fetched
          // (the next chunk's when this is the last); a smaller one is
          // better left to the hardware (the extra lines would evict the
          // panel from L1).
          if (far_b)
            KernelMxN<6, kNvForRows[6], kTransA, 2>(kb, a, lda, src, ldb, c, ldc, start, beta, buf,
                                                    src + w_main);
          else
            KernelMxN<6, kNvForRows[6], kTransA, 1>(kb, a, lda, src, ldb, c, ldc, start, beta, buf,
                                                    nullptr);
          continue;
        }
        RunTile(PickKernel<kTransA>(mr, nv), whole, kb, a, lda, bp, ldbp, c, ldc, mr, nv, nb,
                start, beta);
      }
    }
  }
}

void GemmForm(CBLAS_TRANSPOSE transA, int M, int N, int K, const float* A, int lda, const float* B,
              int ldb, bool transB, StartMode start, float beta, float* C, int ldc) {
  if (transA == CblasNoTrans)
    Gemm<false>(M, N, K, A, lda, B, ldb, transB, start, beta, C, ldc);
  else
    Gemm<true>(M, N, K, A, lda, B, ldb, transB, start, beta, C, ldc);
}

// Row groups of a panel-source multiply: sixes, with a leftover of 1 to 4
// rows merged into the last six (4 + 3, 4 + 4, 5 + 4, 5 + 5), whose tiles
// keep more chains in flight than a 1- to 4-row tile. A table (int rows[64])
// holds kMaxGroupRows rows at most; the callers take more rows in slices.
constexpr int kMaxGroupRows = 6 * 63;
int RowGroups(int M, int* rows) {
  int n = 0, left = M;
  while (left > 0) {
    int r = std::min(left, 6);
    if (left > 6 && left <= 10) r = (left + 1) / 2;
    rows[n++] = r;
    left -= r;
  }
  return n;
}

// One k block of one panel over every row group; start zero on the first
// k block, else the chains continue from C.
void PanelRows(const int* rows, int ngroups, int nv, int kb, const float* A, Index lda, int k0,
               const float* buf, Index ldbp, float* C, Index ldc, int nb, StartMode start) {
  const bool whole = nb == 8 * nv;
  int i = 0;
  for (int g = 0; g < ngroups; ++g) {
    const int mr = rows[g];
    RunTile(PickKernel<false>(mr, nv), whole, kb, A + i * lda + k0, lda, buf, ldbp, C + i * ldc,
            ldc, mr, nv, nb, start, 0.0f);
    i += mr;
  }
}

}  // namespace

void _cblas_sgemm_rowmajor_notrans(CBLAS_TRANSPOSE transA, int M, int N, int K, float /*alpha*/,
                                   const float* A, int lda, const float* B, int ldb, float beta,
                                   float* C, int ldc) {
  GemmForm(transA, M, N, K, A, lda, B, ldb, false, beta == 1.0f ? kStartC : kStartZero, beta, C,
           ldc);
}

void _cblas_sgemm_rowmajor_transB(CBLAS_TRANSPOSE transA, int M, int N, int K, float /*alpha*/,
                                  const float* A, int lda, const float* B, int ldb, float beta,
                                  float* C, int ldc) {
  GemmForm(transA, M, N, K, A, lda, B, ldb, true, beta == 0.0f ? kStartZero : kStartScaledC, beta,
           C, ldc);
}

void cblas_sgemm(CBLAS_ORDER /*order*/, CBLAS_TRANSPOSE transA, CBLAS_TRANSPOSE transB, int M,
                 int N, int K, float alpha, const float* A, int lda, const float* B, int ldb,
                 float beta, float* C, int ldc) {
  if (transB == CblasNoTrans)
    _cblas_sgemm_rowmajor_notrans(transA, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
  else
    _cblas_sgemm_rowmajor_transB(transA, M, N, K, alpha, A, lda, B, ldb, beta, C, ldc);
}

// Panels of w columns packed by the source, one k block at a time. When A
// fits in L2 each panel walks all of K before the next (its C tile stays in
// L1); a larger A is blocked over k first so that its k block stays in L2.
void sgemm_panel_source(int M, int N, int K, const float* A, int lda, const PanelSource& B,
                        float* buf, float* C, int ldc) {
  if (M <= 0 || N <= 0) return;
  if (K <= 0) {
    WriteStart(M, N, C, ldc, kStartZero, 0.0f);
    return;
  }
  int rows[64];
  const int ngroups = RowGroups(std::min(M, kMaxGroupRows), rows);
  const int nv = M >= 5 ? 2 : kNvForRows[M];
  const int w = 8 * nv;
  // Several tile panels are packed at once (the source's per-row work is
  // then spread over more columns); the tiles read them at pitch wc.
  const int wc = w * std::max(1, 64 / w);
  constexpr Index kAInL2 = 256 * 1024 / sizeof(float);
  const bool panel_outer = Index(M) * K <= kAInL2;
  int kc_cap = std::min(384, (kPanelFloats - 8) / wc);
  if (!panel_outer) kc_cap = std::min<Index>(kc_cap, std::max<Index>(64, kAInL2 / M));
  const int nk = (K + kc_cap - 1) / kc_cap;
  const int kc = (K + nk - 1) / nk;
  const Index rows_done = std::min(M, kMaxGroupRows);
  auto block = [&](int k0, int j0) {
    const int kb = std::min(kc, K - k0);
    const int nb = std::min(wc, N - j0);
    B.pack(B.ctx, k0, kb, j0, nb, wc, buf);
    const StartMode start = k0 == 0 ? kStartZero : kStartC;
    for (int q = 0; q * w < nb; ++q)
      PanelRows(rows, ngroups, nv, kb, A, lda, k0, buf + q * w, wc, C + j0 + q * w, ldc,
                std::min(w, nb - q * w), start);
  };
  if (panel_outer) {
    for (int j0 = 0; j0 < N; j0 += wc)
      for (int k0 = 0; k0 < K; k0 += kc) block(k0, j0);
  } else {
    for (int k0 = 0; k0 < K; k0 += kc)
      for (int j0 = 0; j0 < N; j0 += wc) block(k0, j0);
  }
  // Rows past the group table go through the same path in slices.
  if (rows_done < M)
    sgemm_panel_source(static_cast<int>(M - rows_done), N, K, A + rows_done * lda, lda, B, buf,
                       C + rows_done * ldc, ldc);
}

// Tiles of w columns, each over all of K in k blocks (its C tile stays in
// L1 and continues from C), every row group reading the tile's B rows in
// place (they stay in L1 meanwhile); the last partial tile goes through a
// packed copy.
void sgemm_offset_rows(int M, int N, int K, const float* A, int lda, const float* base,
                       const int64_t* off, float* packA, float* buf, float* C, int ldc) {
  if (M <= 0 || N <= 0) return;
  if (K <= 0) {
    WriteStart(M, N, C, ldc, kStartZero, 0.0f);
    return;
  }
  if (M > kMaxGroupRows) {
    sgemm_offset_rows(kMaxGroupRows, N, K, A, lda, base, off, packA, buf, C, ldc);
    sgemm_offset_rows(M - kMaxGroupRows, N, K, A + Index(kMaxGroupRows) * lda, lda, base, off,
                      packA, buf, C + Index(kMaxGroupRows) * ldc, ldc);
    return;
  }
  int rows[64];
  const int ngroups = RowGroups(M, rows);
  const int nv = M >= 5 ? 2 : std::min(kNvForRows[M], 4);
  const int w = 8 * nv;
  // Each group's rows interleaved by k, at (its first row) * K.
  {
    int i = 0;
    for (int g = 0; g < ngroups; ++g) {
      const int mr = rows[g];
      float* dst = packA + Index(i) * K;
      for (int k = 0; k < K; ++k)
        for (int r = 0; r < mr; ++r) dst[k * mr + r] = A[Index(i + r) * lda + k];
      i += mr;
    }
  }
  constexpr int kKc = 384;
  const float* rowp[kKc];
  const int full = N - N % w;
  auto tile = [&](int j0, int k0, int kb) {
    const StartMode start = k0 == 0 ? kStartZero : kStartC;
    if (j0 < full) {
      int i = 0;
      for (int g = 0; g < ngroups; ++g) {
        kRowsKernels[rows[g] - 1][nv - 1](kb, packA + Index(i) * K + Index(k0) * rows[g], rowp,
                                          j0, C + Index(i) * ldc + j0, ldc, start);
        i += rows[g];
      }
      return;
    }
    const int nb = N - full;
    for (int k = 0; k < kb; ++k) {
      float* dst = buf + k * w;
      std::copy(rowp[k] + full, rowp[k] + N, dst);
      std::fill(dst + nb, dst + w, 0.0f);
    }
    PanelRows(rows, ngroups, nv, kb, A, lda, k0, buf, w, C + full, ldc, nb, start);
  };
  auto fill = [&](int k0, int kb) {
    for (int k = 0; k < kb; ++k) rowp[k] = base + off[k0 + k];
  };
  if (K <= kKc) {
    fill(0, K);
    for (int j0 = 0; j0 < N; j0 += w) tile(j0, 0, K);
    return;
  }
  for (int j0 = 0; j0 < N; j0 += w)
    for (int k0 = 0; k0 < K; k0 += kKc) {
      fill(k0, std::min(kKc, K - k0));
      tile(j0, k0, std::min(kKc, K - k0));
    }
}

void pack_offset_cols_a(int M, int K, const float* A, int lda, float* packA) {
  for (int o0 = 0; o0 < M; o0 += 16) {
    const int no = std::min(16, M - o0);
    float* w = packA + Index(o0) * K;
    for (int k = 0; k < K; ++k)
      for (int o = 0; o < 16; ++o) w[k * 16 + o] = o < no ? A[Index(o0 + o) * lda + k] : 0.0f;
  }
}

// Per block of 16 rows, groups of up to kChannelGroup tiles of 6 columns,
// each tile covering at most two runs of adjacent columns (a third run
// starts the next tile). A group walks K in k blocks, every tile over one
// block before the next block, so that the block's A values (12 KB) and
// the B rows the group reads stay in L1.
constexpr int kChannelGroup = 19;
constexpr int kChannelKc = 192;
void sgemm_offset_cols(int M, int N, int K, const float* packA, const float* base,
                       const int64_t* off, const int64_t* col, const float* bias, bool relu,
                       float* C, int ldc) {
  if (M <= 0 || N <= 0) return;
  if (K <= 0) {
    // Chains of no step: 0, then the bias and the relu.
    for (int o0 = 0; o0 < M; o0 += 16) {
      alignas(32) float b16[16] = {};
      if (bias) std::copy(bias + o0, bias + std::min(M, o0 + 16), b16);
      for (int j0 = 0; j0 < N; j0 += kChannelCols) {
        __m256 acc[kChannelCols][2] = {};
        StoreChannelTile(acc, std::min(kChannelCols, N - j0), std::min(16, M - o0),
                         bias ? b16 : nullptr, relu, C + Index(o0) * ldc + j0, ldc);
      }
    }
    return;
  }
  const int nk = (K + kChannelKc - 1) / kChannelKc;
  const int kc = (K + nk - 1) / nk;
  alignas(32) float state[kChannelGroup * 16 * kChannelCols];
  ChannelTile tiles[kChannelGroup];
  for (int o0 = 0; o0 < M; o0 += 16) {
    const int no = std::min(16, M - o0);
    const float* w = packA + Index(o0) * K;
    alignas(32) float b16[16] = {};
    if (bias) std::copy(bias + o0, bias + o0 + no, b16);
    for (int j0 = 0; j0 < N;) {
      int nt = 0;
      for (; nt < kChannelGroup && j0 < N; ++nt) {
        const int np = std::min(kChannelCols, N - j0);
        const int64_t* cj = col + j0;
        int split = 1;
        while (split < np && cj[split] == cj[0] + split) ++split;
        int end = split;
        while (end < np && cj[end] == cj[split] + (end - split)) ++end;
        // Two runs at most: [0, split) and [split, end); tile column p >=
        // split reads b2 + p, so b2 is the second run's start less split.
        tiles[nt] = {j0, end, split == end ? kChannelCols : split, base + cj[0],
                     base + (split < end ? cj[split] - split : cj[0])};
        j0 += end;
      }
      for (int k0 = 0; k0 < K; k0 += kc)
        ChannelBlock(std::min(kc, K - k0), w + Index(k0) * 16, off + k0, tiles, nt, state,
                     k0 == 0, k0 + kc >= K, no, bias ? b16 : nullptr, relu, C + Index(o0) * ldc,
                     ldc);
    }
  }
}

void cblas_sgemv(CBLAS_ORDER /*order*/, CBLAS_TRANSPOSE /*trans*/, int M, int N, float /*alpha*/,
                 const float* A, int /*lda*/, const float* x, int /*incx*/, float beta, float* y,
                 int /*incy*/) {
  if (M <= 0) return;
  // 0x358637BD: 1e-6f.
  if (std::fabs(beta) < 1e-6f)
    for (int i = 0; i < M; ++i) y[i] = 0.0f;
  for (int i = 0; i < M; ++i) {
    const float* a = A + Index(i) * N;
    float acc = beta * y[i];
    for (int k = 0; k < N; ++k) acc = std::fma(a[k], x[k], acc);
    y[i] = acc;
  }
}

void cblas_transpose(float* dst, float* src, int M, int N) {
  constexpr int kTile = 32;
  for (int i0 = 0; i0 < M; i0 += kTile)
    for (int j0 = 0; j0 < N; j0 += kTile) {
      const int i1 = std::min(M, i0 + kTile), j1 = std::min(N, j0 + kTile);
      for (int i = i0; i < i1; ++i)
        for (int j = j0; j < j1; ++j) dst[Index(j) * M + i] = src[Index(i) * N + j];
    }
}

}  // namespace kivo

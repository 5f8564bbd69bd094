// 3x3 stride-1 depthwise convolution with implicit zero padding. Built with
// AVX2 and FMA; no processor check.
#include "kernels/depthwise_conv.h"

#include <immintrin.h>

#include <cmath>
#include <cstddef>

namespace kivo {
namespace {

using Index = std::ptrdiff_t;

// Which side of the plane a block touches. The edge lane of a block has no
// left (or right) neighbour: its tap is left out by keeping the lane's old
// accumulator (a blend), never by multiplying a zero in, so the chain is the
// same as the scalar one even for infinite weights and signed zeros.
enum Edge { kInterior = 0, kLeft = 1, kRight = 2, kBoth = 3 };

// Row blocks of 8 lanes, or 4 for planes narrower than 8.
struct V8 {
  using T = __m256;
  static constexpr int kLanes = 8;
  static T Load(const float* p) { return _mm256_loadu_ps(p); }
  // p[1..7] only: lane 0 would lie left of the row.
  static T LoadSkipFirst(const float* p) {
    return _mm256_maskload_ps(p, _mm256_setr_epi32(0, -1, -1, -1, -1, -1, -1, -1));
  }
  // p[0..6] only: lane 7 would lie right of the row.
  static T LoadSkipLast(const float* p) {
    return _mm256_maskload_ps(p, _mm256_setr_epi32(-1, -1, -1, -1, -1, -1, -1, 0));
  }
  // fresh with its first (last) lane taken from old.
  static T KeepFirst(T fresh, T old) { return _mm256_blend_ps(fresh, old, 0x01); }
  static T KeepLast(T fresh, T old) { return _mm256_blend_ps(fresh, old, 0x80); }
  static void Store(float* p, T v) { _mm256_storeu_ps(p, v); }
  static T Set1(float x) { return _mm256_set1_ps(x); }
  static T Fma(T a, T b, T c) { return _mm256_fmadd_ps(a, b, c); }
  // max(x, 0) with x first: NaN and -0.0 give +0.0.
  static T Relu(T x) { return _mm256_max_ps(x, _mm256_setzero_ps()); }
};

struct V4 {
  using T = __m128;
  static constexpr int kLanes = 4;
  static T Load(const float* p) { return _mm_loadu_ps(p); }
  static T LoadSkipFirst(const float* p) {
    return _mm_maskload_ps(p, _mm_setr_epi32(0, -1, -1, -1));
  }
  static T LoadSkipLast(const float* p) {
    return _mm_maskload_ps(p, _mm_setr_epi32(-1, -1, -1, 0));
  }
  static T KeepFirst(T fresh, T old) { return _mm_blend_ps(fresh, old, 0x1); }
  static T KeepLast(T fresh, T old) { return _mm_blend_ps(fresh, old, 0x8); }
  static void Store(float* p, T v) { _mm_storeu_ps(p, v); }
  static T Set1(float x) { return _mm_set1_ps(x); }
  static T Fma(T a, T b, T c) { return _mm_fmadd_ps(a, b, c); }
  static T Relu(T x) { return _mm_max_ps(x, _mm_setzero_ps()); }
};

// Tap j = 0 (column x - 1) and j = 2 (column x + 1) of one window row for a
// block at x; the centre tap is a plain load.
template <class V, int kEdge>
inline typename V::T TapLeft(const float* r, typename V::T w, typename V::T acc) {
  if (kEdge & kLeft) return V::KeepFirst(V::Fma(w, V::LoadSkipFirst(r - 1), acc), acc);
  return V::Fma(w, V::Load(r - 1), acc);
}
template <class V, int kEdge>
inline typename V::T TapRight(const float* r, typename V::T w, typename V::T acc) {
  if (kEdge & kRight) return V::KeepLast(V::Fma(w, V::LoadSkipLast(r + 1), acc), acc);
  return V::Fma(w, V::Load(r + 1), acc);
}

// The three taps of one window row, in order.
template <class V, int kEdge>
inline typename V::T RowTaps(const float* r, const typename V::T* w, typename V::T acc) {
  acc = TapLeft<V, kEdge>(r, w[0], acc);
  acc = V::Fma(w[1], V::Load(r), acc);
  return TapRight<V, kEdge>(r, w[2], acc);
}

// One output row block; above/below are null outside the plane.
template <class V, int kEdge, bool kRelu>
inline void RowBlock(float* out, const float* above, const float* mid, const float* below, int x,
                     const typename V::T* w, typename V::T start) {
  typename V::T acc = start;
  if (above) acc = RowTaps<V, kEdge>(above + x, w, acc);
  acc = RowTaps<V, kEdge>(mid + x, w + 3, acc);
  if (below) acc = RowTaps<V, kEdge>(below + x, w + 6, acc);
  V::Store(out + x, kRelu ? V::Relu(acc) : acc);
}

// Two output rows y, y + 1 from input rows a..d (y - 1 .. y + 2), loading
// rows b and c once for both. Each chain keeps window order.
template <class V, int kEdge, bool kRelu>
inline void PairBlock(float* out0, float* out1, const float* a, const float* b, const float* c,
                      const float* d, int x, const typename V::T* w, typename V::T start) {
  using T = typename V::T;
  T acc0 = RowTaps<V, kEdge>(a + x, w, start);
  T acc1 = start;
  {
    const T left = (kEdge & kLeft) ? V::LoadSkipFirst(b + x - 1) : V::Load(b + x - 1);
    const T n0 = V::Fma(w[3], left, acc0), n1 = V::Fma(w[0], left, acc1);
    acc0 = (kEdge & kLeft) ? V::KeepFirst(n0, acc0) : n0;
    acc1 = (kEdge & kLeft) ? V::KeepFirst(n1, acc1) : n1;
    const T mid = V::Load(b + x);
    acc0 = V::Fma(w[4], mid, acc0);
    acc1 = V::Fma(w[1], mid, acc1);
    const T right = (kEdge & kRight) ? V::LoadSkipLast(b + x + 1) : V::Load(b + x + 1);
    const T m0 = V::Fma(w[5], right, acc0), m1 = V::Fma(w[2], right, acc1);
    acc0 = (kEdge & kRight) ? V::KeepLast(m0, acc0) : m0;
    acc1 = (kEdge & kRight) ? V::KeepLast(m1, acc1) : m1;
  }
  {
    const T left = (kEdge & kLeft) ? V::LoadSkipFirst(c + x - 1) : V::Load(c + x - 1);
    const T n0 = V::Fma(w[6], left, acc0), n1 = V::Fma(w[3], left, acc1);
    acc0 = (kEdge & kLeft) ? V::KeepFirst(n0, acc0) : n0;
    acc1 = (kEdge & kLeft) ? V::KeepFirst(n1, acc1) : n1;
    const T mid = V::Load(c + x);
    acc0 = V::Fma(w[7], mid, acc0);
    acc1 = V::Fma(w[4], mid, acc1);
    const T right = (kEdge & kRight) ? V::LoadSkipLast(c + x + 1) : V::Load(c + x + 1);
    const T m0 = V::Fma(w[8], right, acc0), m1 = V::Fma(w[5], right, acc1);
    acc0 = (kEdge & kRight) ? V::KeepLast(m0, acc0) : m0;
    acc1 = (kEdge & kRight) ? V::KeepLast(m1, acc1) : m1;
  }
  acc1 = RowTaps<V, kEdge>(d + x, w + 6, acc1);
  V::Store(out0 + x, kRelu ? V::Relu(acc0) : acc0);
  V::Store(out1 + x, kRelu ? V::Relu(acc1) : acc1);
}

// Blocks of a row (W >= lanes L): one at column 0 (left edge), interior ones
// at L, 2L, ... and one ending at column W - 1 (right edge). Where blocks
// overlap, the shared outputs are written twice with the same value.
template <class V, bool kRelu>
void Row(float* out, const float* above, const float* mid, const float* below, int W,
         const typename V::T* w, typename V::T start) {
  constexpr int L = V::kLanes;
  if (W == L) {
    RowBlock<V, kBoth, kRelu>(out, above, mid, below, 0, w, start);
    return;
  }
  RowBlock<V, kLeft, kRelu>(out, above, mid, below, 0, w, start);
  for (int x = L; x < W - L; x += L)
    RowBlock<V, kInterior, kRelu>(out, above, mid, below, x, w, start);
  RowBlock<V, kRight, kRelu>(out, above, mid, below, W - L, w, start);
}

template <class V, bool kRelu>
void PairRow(float* out0, float* out1, const float* a, const float* b, const float* c,
             const float* d, int W, const typename V::T* w, typename V::T start) {
  constexpr int L = V::kLanes;
  if (W == L) {
    PairBlock<V, kBoth, kRelu>(out0, out1, a, b, c, d, 0, w, start);
    return;
  }
  PairBlock<V, kLeft, kRelu>(out0, out1, a, b, c, d, 0, w, start);
  for (int x = L; x < W - L; x += L)
    PairBlock<V, kInterior, kRelu>(out0, out1, a, b, c, d, x, w, start);
  PairBlock<V, kRight, kRelu>(out0, out1, a, b, c, d, W - L, w, start);
}

template <class V, bool kRelu>
void PlaneVector(float* out, const float* in, int W, int H, const float* w, float start) {
  using T = typename V::T;
  T vw[9];
  for (int t = 0; t < 9; ++t) vw[t] = V::Set1(w[t]);
  const T vstart = V::Set1(start);
  // Top row, middle rows in pairs (an odd last one alone), bottom row.
  Row<V, kRelu>(out, nullptr, in, H > 1 ? in + W : nullptr, W, vw, vstart);
  int y = 1;
  for (; y + 1 <= H - 2; y += 2) {
    const float* a = in + Index(y - 1) * W;
    PairRow<V, kRelu>(out + Index(y) * W, out + Index(y + 1) * W, a, a + W, a + 2 * W, a + 3 * W, W,
                      vw, vstart);
  }
  for (; y < H; ++y) {
    const float* mid = in + Index(y) * W;
    Row<V, kRelu>(out + Index(y) * W, mid - W, mid, y + 1 < H ? mid + W : nullptr, W, vw, vstart);
  }
}

// Planes narrower than 4: one output at a time, the same chain (taps inside
// the plane in window order).
template <bool kRelu>
void PlaneScalar(float* out, const float* in, int W, int H, const float* w, float start) {
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      float acc = start;
      for (int i = 0; i < 3; ++i) {
        const int yy = y + i - 1;
        if (yy < 0 || yy >= H) continue;
        for (int j = 0; j < 3; ++j) {
          const int xx = x + j - 1;
          if (xx < 0 || xx >= W) continue;
          acc = std::fma(w[3 * i + j], in[Index(yy) * W + xx], acc);
        }
      }
      out[Index(y) * W + x] = acc > 0.0f || !kRelu ? acc : 0.0f;
    }
}

template <bool kRelu>
void DwConv(float* out, const float* in, const float* bias, int W, int H, const float* weights,
            int C) {
  if (C <= 0 || W <= 0 || H <= 0) return;
  const Index plane = Index(W) * H;
  for (int c = 0; c < C; ++c) {
    const float start = bias ? bias[c] : 0.0f;
    const float* w = weights + 9 * Index(c);
    float* o = out + c * plane;
    const float* i = in + c * plane;
    if (W >= V8::kLanes)
      PlaneVector<V8, kRelu>(o, i, W, H, w, start);
    else if (W >= V4::kLanes)
      PlaneVector<V4, kRelu>(o, i, W, H, w, start);
    else
      PlaneScalar<kRelu>(o, i, W, H, w, start);
  }
}

}  // namespace

void dwConv3x3s1NoPadding(float* out, float* in, int W, int H, int, int, float* weights, int, int,
                          int C, int) {
  DwConv<false>(out, in, nullptr, W, H, weights, C);
}

void dwConv3x3s1NoPaddingBiasRelu(float* out, float* in, float* bias, int W, int H, int, int,
                                  float* weights, int, int, int C, int) {
  DwConv<true>(out, in, bias, W, H, weights, C);
}

}  // namespace kivo

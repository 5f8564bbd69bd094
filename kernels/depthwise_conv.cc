// 3x3 stride-1 depthwise convolution with implicit zero padding. Built with
// AVX2 and FMA; no processor check.
#include "kernels/depthwise_conv.h"

#include <immintrin.h>

#include <cmath>
#include <cstddef>

namespace kivo {
namespace {

using Index = std::ptrdiff_t;

// Vector widths for the interior blocks: 8 lanes, and 4 for planes whose
// interior (W - 2 columns) is narrower than 8.
struct V8 {
  using T = __m256;
  static constexpr int kLanes = 8;
  static T Load(const float* p) { return _mm256_loadu_ps(p); }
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
  static void Store(float* p, T v) { _mm_storeu_ps(p, v); }
  static T Set1(float x) { return _mm_set1_ps(x); }
  static T Fma(T a, T b, T c) { return _mm_fmadd_ps(a, b, c); }
  static T Relu(T x) { return _mm_max_ps(x, _mm_setzero_ps()); }
};

// One output at column x: rows[i] is the input row for window row i, null
// outside the plane. Used for the two edge columns and for narrow planes.
template <bool kRelu>
float Point(const float* const rows[3], int x, int W, const float* w, float start) {
  float acc = start;
  for (int i = 0; i < 3; ++i) {
    if (!rows[i]) continue;
    for (int j = 0; j < 3; ++j) {
      const int xx = x + j - 1;
      if (xx < 0 || xx >= W) continue;
      acc = std::fma(w[3 * i + j], rows[i][xx], acc);
    }
  }
  if (kRelu) return acc > 0.0f ? acc : 0.0f;
  return acc;
}

// Three taps of one window row at x - 1, x, x + 1 (in order).
template <class V>
inline typename V::T RowTaps(const float* r, const typename V::T* w, typename V::T acc) {
  acc = V::Fma(w[0], V::Load(r - 1), acc);
  acc = V::Fma(w[1], V::Load(r), acc);
  return V::Fma(w[2], V::Load(r + 1), acc);
}

// Starting columns of the interior blocks: 1, 1 + L, ... and, when the
// interior is not a multiple of L, a last block ending at W - 2 (it overlaps
// the previous one and rewrites the same values). Needs W - 2 >= L.
template <class V, class Body>
inline void ForEachBlock(int W, Body body) {
  const int last = W - 1 - V::kLanes;
  int x = 1;
  for (; x < last; x += V::kLanes) body(x);
  body(last);
}

// One output row; above/below may be null (outside the plane).
template <class V, bool kRelu>
void RowBlocks(float* out, const float* above, const float* mid, const float* below, int W,
               const typename V::T* w, typename V::T start) {
  ForEachBlock<V>(W, [&](int x) {
    typename V::T acc = start;
    if (above) acc = RowTaps<V>(above + x, w, acc);
    acc = RowTaps<V>(mid + x, w + 3, acc);
    if (below) acc = RowTaps<V>(below + x, w + 6, acc);
    V::Store(out + x, kRelu ? V::Relu(acc) : acc);
  });
}

// Two interior output rows from input rows a..d (rows y - 1 .. y + 2), so
// that rows b and c are loaded once for both. Each chain keeps window order.
template <class V, bool kRelu>
void PairBlocks(float* out0, float* out1, const float* a, const float* b, const float* c,
                const float* d, int W, const typename V::T* w, typename V::T start) {
  ForEachBlock<V>(W, [&](int x) {
    typename V::T acc0 = RowTaps<V>(a + x, w, start);
    typename V::T acc1 = start;
    for (int j = 0; j < 3; ++j) {
      const typename V::T v = V::Load(b + x + j - 1);
      acc0 = V::Fma(w[3 + j], v, acc0);
      acc1 = V::Fma(w[j], v, acc1);
    }
    for (int j = 0; j < 3; ++j) {
      const typename V::T v = V::Load(c + x + j - 1);
      acc0 = V::Fma(w[6 + j], v, acc0);
      acc1 = V::Fma(w[3 + j], v, acc1);
    }
    acc1 = RowTaps<V>(d + x, w + 6, acc1);
    V::Store(out0 + x, kRelu ? V::Relu(acc0) : acc0);
    V::Store(out1 + x, kRelu ? V::Relu(acc1) : acc1);
  });
}

template <bool kRelu>
void RowEdgesOrAll(float* out, const float* above, const float* mid, const float* below, int W,
                   bool interior_done, const float* w, float start) {
  const float* rows[3] = {above, mid, below};
  if (interior_done) {
    out[0] = Point<kRelu>(rows, 0, W, w, start);
    out[W - 1] = Point<kRelu>(rows, W - 1, W, w, start);
  } else {
    for (int x = 0; x < W; ++x) out[x] = Point<kRelu>(rows, x, W, w, start);
  }
}

// One plane. Row order: top row, middle rows in pairs (an odd last one
// alone), bottom row.
template <class V, bool kRelu>
void PlaneVector(float* out, const float* in, int W, int H, const float* w, float start) {
  typename V::T vw[9];
  for (int t = 0; t < 9; ++t) vw[t] = V::Set1(w[t]);
  const typename V::T vstart = V::Set1(start);
  auto row = [&](int y) { return in + Index(y) * W; };
  auto orow = [&](int y) { return out + Index(y) * W; };
  auto single = [&](int y) {
    const float* above = y > 0 ? row(y - 1) : nullptr;
    const float* below = y + 1 < H ? row(y + 1) : nullptr;
    RowBlocks<V, kRelu>(orow(y), above, row(y), below, W, vw, vstart);
    RowEdgesOrAll<kRelu>(orow(y), above, row(y), below, W, true, w, start);
  };
  single(0);
  int y = 1;
  for (; y + 1 <= H - 2; y += 2) {
    PairBlocks<V, kRelu>(orow(y), orow(y + 1), row(y - 1), row(y), row(y + 1), row(y + 2), W, vw,
                         vstart);
    RowEdgesOrAll<kRelu>(orow(y), row(y - 1), row(y), row(y + 1), W, true, w, start);
    RowEdgesOrAll<kRelu>(orow(y + 1), row(y), row(y + 1), row(y + 2), W, true, w, start);
  }
  for (; y < H; ++y) single(y);
}

template <bool kRelu>
void PlaneScalar(float* out, const float* in, int W, int H, const float* w, float start) {
  for (int y = 0; y < H; ++y) {
    const float* above = y > 0 ? in + Index(y - 1) * W : nullptr;
    const float* below = y + 1 < H ? in + Index(y + 1) * W : nullptr;
    RowEdgesOrAll<kRelu>(out + Index(y) * W, above, in + Index(y) * W, below, W, false, w, start);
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
    if (W - 2 >= V8::kLanes)
      PlaneVector<V8, kRelu>(o, i, W, H, w, start);
    else if (W - 2 >= V4::kLanes)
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

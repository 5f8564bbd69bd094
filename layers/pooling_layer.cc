// The pooling layer: one body over float and int8_t planes. Every output is
// the scalar window rule (PoolAt); float rows are also computed eight
// outputs at a time, each lane taking the same taps in the same order, and
// int8 "max" rows in two passes (rows, then columns), which the order-free
// integer maximum allows. Both give the scalar rule's bits.
#include "layers/pooling_layer.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

#include "layers/conv_geometry.h"
#include "runtime/common.h"

namespace kivo {

namespace {

struct PoolGeometry {
  int64_t H, W, OH, OW;
  int64_t kh, kw, sh, sw, pt, pl;
  float r;  // 1 / (kh * kw), formed once per run
};

// Accumulator and start of "max" per element type.
template <typename T>
struct PoolElem;
template <>
struct PoolElem<float> {
  using Acc = float;
  static constexpr float kLowest = -3.40282347e38f;  // the most negative finite float
};
template <>
struct PoolElem<int8_t> {
  // Sums of int8 taps in 64 bits: no window size can overflow them.
  using Acc = int64_t;
  static constexpr int64_t kLowest = -128;
};

bool IsMax(int kind) {
  return kind == PoolingLayer::kMax || kind == PoolingLayer::kMaxCaffe;
}

float FinishAverage(int kind, float sum, int64_t inside, const PoolGeometry& g) {
  // A float "ave_caffe" window without an inside tap is 0 / 0, a NaN.
  return kind == PoolingLayer::kAvg ? sum * g.r : sum / static_cast<float>(inside);
}

int8_t FinishAverage(int kind, int64_t sum, int64_t inside, const PoolGeometry& g) {
  const int64_t d = kind == PoolingLayer::kAvg ? g.kh * g.kw : inside;
  // An int8 "ave_caffe" window without an inside tap gives 0.
  return static_cast<int8_t>(d == 0 ? 0 : sum / d);
}

// The window rule at output (oh, ow): taps in window order, row by row.
// "max": the largest of the start, the inside taps and a 0 for each
// outside tap (m = v > m ? v : m, so the first of equal values stays).
// Averages: the inside taps summed from 0, then FinishAverage.
template <typename T>
T PoolAt(int kind, const T* plane, const PoolGeometry& g, int64_t oh, int64_t ow) {
  using Acc = typename PoolElem<T>::Acc;
  const int64_t y0 = oh * g.sh - g.pt, x0 = ow * g.sw - g.pl;
  if (IsMax(kind)) {
    Acc m = PoolElem<T>::kLowest;
    for (int64_t i = 0; i < g.kh; ++i) {
      const int64_t y = y0 + i;
      const bool row_in = y >= 0 && y < g.H;
      for (int64_t j = 0; j < g.kw; ++j) {
        const int64_t x = x0 + j;
        const Acc v = row_in && x >= 0 && x < g.W ? Acc(plane[y * g.W + x]) : Acc(0);
        m = v > m ? v : m;
      }
    }
    return static_cast<T>(m);
  }
  Acc s = 0;
  int64_t inside = 0;
  for (int64_t i = 0; i < g.kh; ++i) {
    const int64_t y = y0 + i;
    if (y < 0 || y >= g.H) continue;
    for (int64_t j = 0; j < g.kw; ++j) {
      const int64_t x = x0 + j;
      if (x < 0 || x >= g.W) continue;
      s = s + Acc(plane[y * g.W + x]);
      ++inside;
    }
  }
  return FinishAverage(kind, s, inside, g);
}

// ---- Vector chunks -------------------------------------------------------
//
// A chunk is L outputs ow .. ow + L - 1 of one row, lane l being output
// ow + l. For every tap (i, j) in window order each lane takes
// row_i[(ow + l) * sw - pl + j], so a lane performs the scalar rule's
// operations in its order. rows[i] + offset is lane 0's first tap in
// window row i; rows[i] is null for a row outside the plane (a 0 for "max",
// nothing for the averages). A chunk whose taps all lie inside the row's
// columns reads the input in place; a chunk at a border reads a zero-padded
// copy of its columns: a 0 tap is what "max" takes outside the plane, and
// adding +0 to a sum that started at +0 changes no bit, so both give the
// scalar result.
//
// Stride 2 loads 2L consecutive elements for a pair of taps (j, j + 1) and
// splits them into even and odd lanes; the lanes stay in the split's order
// until one permutation before the store. An odd last tap reads one
// element past its last lane's tap.

constexpr int64_t kFloatLanes = 8;
constexpr int64_t kInt8Lanes = 32;
// Window rows and staged elements a chunk can take; larger windows run
// through the scalar rule.
constexpr int64_t kMaxChunkRows = 64;
constexpr int64_t kStageBytes = 8192;

// How a chunk combines its taps.
enum Combine { kCombineMax, kCombineSum, kCombineSumPerTap };

Combine CombineOf(int kind) {
  if (IsMax(kind)) return kCombineMax;
  return kind == PoolingLayer::kAvg ? kCombineSum : kCombineSumPerTap;
}

// N chunks of float taps, chunk n reading rows[i] + offset + n * step,
// combined in window order: the maximum (from the lowest float) or the sum
// (from +0), in lane order. N > 1 gives the core independent chains.
template <int SW, Combine C, int N>
inline void FloatChunks(const float* const* rows, int64_t offset, int64_t step, int64_t kh,
                        int64_t kw, __m256i gather_index, __m256* acc) {
  constexpr bool kMax = C == kCombineMax;
  for (int n = 0; n < N; ++n)
    acc[n] = kMax ? _mm256_set1_ps(PoolElem<float>::kLowest) : _mm256_setzero_ps();
  auto take = [&acc](int n, __m256 v) {
    acc[n] = kMax ? _mm256_max_ps(v, acc[n]) : _mm256_add_ps(acc[n], v);
  };
  for (int64_t i = 0; i < kh; ++i) {
    if (rows[i] == nullptr) {
      if (kMax)
        for (int n = 0; n < N; ++n) acc[n] = _mm256_max_ps(_mm256_setzero_ps(), acc[n]);
      continue;
    }
    const float* p = rows[i] + offset;
    if (SW == 1) {
      for (int64_t j = 0; j < kw; ++j)
        for (int n = 0; n < N; ++n) take(n, _mm256_loadu_ps(p + n * step + j));
    } else if (SW == 2) {
      int64_t j = 0;
      for (; j + 1 < kw; j += 2)
        for (int n = 0; n < N; ++n) {
          const float* q = p + n * step + j;
          const __m256 lo = _mm256_loadu_ps(q), hi = _mm256_loadu_ps(q + 8);
          take(n, _mm256_shuffle_ps(lo, hi, 0x88));
          take(n, _mm256_shuffle_ps(lo, hi, 0xDD));
        }
      if (j < kw)
        for (int n = 0; n < N; ++n) {
          const float* q = p + n * step + j;
          take(n, _mm256_shuffle_ps(_mm256_loadu_ps(q), _mm256_loadu_ps(q + 8), 0x88));
        }
    } else {
      for (int64_t j = 0; j < kw; ++j)
        for (int n = 0; n < N; ++n) take(n, _mm256_i32gather_ps(p + n * step + j, gather_index, 4));
    }
  }
  if (SW == 2)
    for (int n = 0; n < N; ++n)
      acc[n] = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(acc[n]), 0xD8));
}

// N chunks of int8 taps of one row, chunk n reading p + n * step: the
// maximum from -128, in lane order (stride 1 or 2).
template <int SW, int N>
inline void Int8RowMax(const int8_t* p, int64_t step, int64_t kw, __m256i* acc) {
  const __m256i low_bytes = _mm256_set1_epi16(0x00FF);
  auto load = [p](int64_t at) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at));
  };
  for (int n = 0; n < N; ++n) acc[n] = _mm256_set1_epi8(-128);
  if (SW == 1) {
    for (int64_t j = 0; j < kw; ++j)
      for (int n = 0; n < N; ++n) acc[n] = _mm256_max_epi8(load(n * step + j), acc[n]);
    return;
  }
  for (int64_t j = 0; j < kw; j += 2)
    for (int n = 0; n < N; ++n) {
      const __m256i lo = load(n * step + j), hi = load(n * step + j + 32);
      acc[n] = _mm256_max_epi8(
          _mm256_packus_epi16(_mm256_and_si256(lo, low_bytes), _mm256_and_si256(hi, low_bytes)),
          acc[n]);
      if (j + 1 < kw)
        acc[n] = _mm256_max_epi8(
            _mm256_packus_epi16(_mm256_srli_epi16(lo, 8), _mm256_srli_epi16(hi, 8)), acc[n]);
    }
  for (int n = 0; n < N; ++n) acc[n] = _mm256_permute4x64_epi64(acc[n], 0xD8);
}

// Stores N chunks, chunk n at out + n * L; `counts` holds the inside taps
// of each lane of a single chunk (read for kCombineSumPerTap only).
template <int SW, Combine C, int N>
inline void StoreChunks(const float* const* rows, int64_t offset, const PoolGeometry& g,
                        __m256i gather_index, const float* counts, float* out) {
  __m256 acc[N];
  FloatChunks<SW, C, N>(rows, offset, kFloatLanes * g.sw, g.kh, g.kw, gather_index, acc);
  for (int n = 0; n < N; ++n) {
    if (C == kCombineSum) acc[n] = _mm256_mul_ps(acc[n], _mm256_set1_ps(g.r));
    if (C == kCombineSumPerTap) acc[n] = _mm256_div_ps(acc[n], _mm256_loadu_ps(counts));
    _mm256_storeu_ps(out + n * kFloatLanes, acc[n]);
  }
}

// One plane in chunks of L outputs per row: pairs of chunks while both read
// the input in place, then single ones, the last moved back to end at the
// row's end (recomputing a few outputs).
template <int SW, Combine C>
void ChunkPlane(int kind, const float* in, float* out, const PoolGeometry& g, int64_t span,
                int64_t overrun) {
  constexpr int64_t L = kFloatLanes;
  // Chunks in [lo, hi) read the input in place. A border of up to L / 4
  // outputs on either side takes the scalar rule; a wider one, staged
  // chunks.
  int64_t lo, hi;
  TapRange(-g.pl, g.sw, g.W - g.kw + 1 - overrun, g.OW, &lo, &hi);
  int64_t first = lo <= L / 4 ? lo : 0, end = g.OW - hi <= L / 4 ? hi : g.OW;
  if (end - first < L) first = 0, end = g.OW;
  auto in_place = [&](int64_t at) { return at >= lo && at + L <= hi; };
  const int32_t s = static_cast<int32_t>(g.sw);
  const __m256i gather_index = _mm256_setr_epi32(0, s, 2 * s, 3 * s, 4 * s, 5 * s, 6 * s, 7 * s);
  alignas(32) float stage[kStageBytes / sizeof(float)];
  alignas(32) float counts[kFloatLanes];
  const float* rows[kMaxChunkRows];
  const float* staged[kMaxChunkRows];
  for (int64_t oh = 0; oh < g.OH; ++oh) {
    const int64_t y0 = oh * g.sh - g.pt;
    int64_t rows_in = 0;
    for (int64_t i = 0; i < g.kh; ++i) {
      const int64_t y = y0 + i;
      const bool inside = y >= 0 && y < g.H;
      rows[i] = inside ? in + y * g.W : nullptr;
      rows_in += inside;
    }
    float* o = out + oh * g.OW;
    for (int64_t ow = 0; ow < first; ++ow) o[ow] = PoolAt(kind, in, g, oh, ow);
    for (int64_t ow = end; ow < g.OW; ++ow) o[ow] = PoolAt(kind, in, g, oh, ow);
    if (C == kCombineSumPerTap)
      for (int64_t l = 0; l < kFloatLanes; ++l) counts[l] = static_cast<float>(rows_in * g.kw);
    int64_t a = first;
    for (; a + 2 * L <= end && in_place(a) && in_place(a + L); a += 2 * L)
      StoreChunks<SW, C, 2>(rows, a * g.sw - g.pl, g, gather_index, counts, o + a);
    for (; a < end; a += L) {
      const int64_t at = std::min(a, end - L);
      const int64_t x0 = at * g.sw - g.pl;
      if (in_place(at)) {
        StoreChunks<SW, C, 1>(rows, x0, g, gather_index, counts, o + at);
        continue;
      }
      // Columns [x0, x0 + span) of each inside row, 0 outside the plane.
      const int64_t c0 = std::clamp<int64_t>(-x0, 0, span);
      const int64_t c1 = std::clamp<int64_t>(g.W - x0, c0, span);
      for (int64_t i = 0; i < g.kh; ++i) {
        staged[i] = nullptr;
        if (rows[i] == nullptr) continue;
        float* st = stage + i * span;
        std::fill(st, st + span, 0.0f);
        if (c1 > c0) std::copy(rows[i] + x0 + c0, rows[i] + x0 + c1, st + c0);
        staged[i] = st;
      }
      alignas(32) float lane_counts[kFloatLanes];
      if (C == kCombineSumPerTap)
        for (int64_t l = 0; l < kFloatLanes; ++l) {
          const int64_t x = x0 + l * g.sw;
          const int64_t cols =
              std::max<int64_t>(0, std::min(g.W, x + g.kw) - std::max<int64_t>(0, x));
          lane_counts[l] = static_cast<float>(rows_in * cols);
        }
      StoreChunks<SW, C, 1>(staged, 0, g, gather_index, lane_counts, o + at);
    }
  }
}

// Int8 "max" over one plane, stride 1 or 2. The maximum of integers does
// not depend on the order of its taps, so each output row is taken in two
// passes: the element-wise maximum of its window rows (from 0 when a window
// row lies outside the plane, else from -128) into a row buffer with zeros
// for the padding columns, then the window columns over that buffer in
// chunks of 32. False (nothing written) when the row does not fit the
// buffer or holds fewer than 32 outputs.
template <int SW>
bool Int8MaxPlane(const int8_t* in, int8_t* out, const PoolGeometry& g) {
  constexpr int64_t L = kInt8Lanes;
  // Buffer element e holds column e - pl; the last chunk reads up to
  // (OW - 1) * sw + kw - 1 plus the stride-2 overrun.
  const int64_t reach = (g.OW - 1) * g.sw + g.kw + (SW == 2 ? (g.kw & 1) : 0);
  const int64_t n = std::max(reach, g.pl + g.W);
  if (g.OW < L || g.W < L || g.pl < 0 || n > kStageBytes) return false;
  alignas(32) int8_t buf[kStageBytes];
  std::fill(buf, buf + n, int8_t(0));
  const __m256i lowest = _mm256_set1_epi8(-128);
  int8_t* cols = buf + g.pl;
  for (int64_t oh = 0; oh < g.OH; ++oh) {
    const int64_t y0 = oh * g.sh - g.pt;
    const int64_t ya = std::clamp<int64_t>(y0, 0, g.H),
                  yb = std::clamp<int64_t>(y0 + g.kh, ya, g.H);
    const __m256i start = yb - ya < g.kh ? _mm256_setzero_si256() : lowest;
    for (int64_t x = 0; x < g.W; x += L) {
      const int64_t at = std::min(x, g.W - L);
      __m256i v = start;
      for (int64_t y = ya; y < yb; ++y)
        v = _mm256_max_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + y * g.W + at)),
                            v);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(cols + at), v);
    }
    int8_t* o = out + oh * g.OW;
    __m256i acc[2];
    int64_t a = 0;
    for (; a + 2 * L <= g.OW; a += 2 * L) {
      Int8RowMax<SW, 2>(buf + a * g.sw, L * g.sw, g.kw, acc);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + a), acc[0]);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + a + L), acc[1]);
    }
    for (; a < g.OW; a += L) {
      const int64_t at = std::min(a, g.OW - L);
      Int8RowMax<SW, 1>(buf + at * g.sw, 0, g.kw, acc);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + at), acc[0]);
    }
  }
  return true;
}

// Every output of a plane by the scalar rule.
template <typename T>
void ScalarPlane(int kind, const T* in, T* out, const PoolGeometry& g) {
  for (int64_t oh = 0; oh < g.OH; ++oh)
    for (int64_t ow = 0; ow < g.OW; ++ow) out[oh * g.OW + ow] = PoolAt(kind, in, g, oh, ow);
}

// A float plane in chunks (every kind), unless its rows hold fewer than
// eight outputs or its window is too large for a chunk.
template <int SW>
void PoolPlane(int kind, const float* in, float* out, const PoolGeometry& g) {
  const int64_t overrun = SW == 2 ? (g.kw & 1) : 0;
  // Elements of one window row that a chunk reads.
  const int64_t span = (kFloatLanes - 1) * g.sw + g.kw + overrun;
  if (g.OW < kFloatLanes || g.kh > kMaxChunkRows ||
      g.kh * span * int64_t(sizeof(float)) > kStageBytes)
    return ScalarPlane(kind, in, out, g);
  switch (CombineOf(kind)) {
    case kCombineMax:
      return ChunkPlane<SW, kCombineMax>(kind, in, out, g, span, overrun);
    case kCombineSum:
      return ChunkPlane<SW, kCombineSum>(kind, in, out, g, span, overrun);
    case kCombineSumPerTap:
      return ChunkPlane<SW, kCombineSumPerTap>(kind, in, out, g, span, overrun);
  }
}

// An int8 "max" plane at stride 1 or 2 in two passes; an int8 average (an
// integer division per output), another stride or a plane the buffer
// cannot take by the scalar rule.
template <int SW>
void PoolPlane(int kind, const int8_t* in, int8_t* out, const PoolGeometry& g) {
  if constexpr (SW != 0) {
    if (IsMax(kind) && Int8MaxPlane<SW>(in, out, g)) return;
  }
  ScalarPlane(kind, in, out, g);
}

// Every plane of every item ("caffe" kinds included).
template <typename T>
void PoolAll(int kind, const T* in, T* out, int64_t planes, const PoolGeometry& g) {
  const int64_t in_plane = g.H * g.W, out_plane = g.OH * g.OW;
  for (int64_t p = 0; p < planes; ++p) {
    const T* src = in + p * in_plane;
    T* dst = out + p * out_plane;
    if (g.sw == 1) {
      PoolPlane<1>(kind, src, dst, g);
    } else if (g.sw == 2) {
      PoolPlane<2>(kind, src, dst, g);
    } else {
      PoolPlane<0>(kind, src, dst, g);
    }
  }
}

bool FitsInt32(int64_t v) {
  return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

}  // namespace

bool PoolingLayer::ParseParams(ConfigParser& record) {
  Layer::ParseParams(record);
  single_io = true;

  const std::vector<int> input = record.get_input();
  const std::vector<int> kernel = record.get_kernel();
  const std::vector<int> stride = record.get_stride();
  if (input.size() < 3 || kernel.size() < 2 || stride.size() < 2) return false;
  const int64_t C = input[0], H = input[1], W = input[2];
  kernel_h = kernel[0];
  kernel_w = kernel[1];
  stride_h = stride[0];
  stride_w = stride[1];
  if (kernel_h < 1 || kernel_w < 1 || stride_h < 1 || stride_w < 1) return false;

  subtype = record.get_pooling_type();
  if (subtype.empty()) subtype = record.get_type();
  if (subtype == "max") {
    pool_kind = kMax;
  } else if (subtype == "avg") {
    pool_kind = kAvg;
  } else if (subtype == "max_caffe") {
    pool_kind = kMaxCaffe;
  } else if (subtype == "ave_caffe") {
    pool_kind = kAveCaffe;
  } else {
    return false;
  }

  // Four values are [top, bottom, left, right]; any other count is
  // [top = bottom, left = right], a missing value reading as 0.
  const std::vector<int> p = record.get_padding();
  if (p.size() == 4) {
    pad_top = p[0], pad_bottom = p[1], pad_left = p[2], pad_right = p[3];
  } else {
    pad_top = pad_bottom = p.empty() ? 0 : p[0];
    pad_left = pad_right = p.size() < 2 ? 0 : p[1];
  }

  // The padded extent past one window, in 64 bits; records whose 32-bit
  // sizes would overflow are refused.
  const int64_t span_h = H + pad_top + pad_bottom - kernel_h;
  const int64_t span_w = W + pad_left + pad_right - kernel_w;
  if (!FitsInt32(span_h) || !FitsInt32(span_w)) return false;
  int64_t out_h = span_h / stride_h + 1, out_w = span_w / stride_w + 1;
  if (subtype.find("caffe") != std::string::npos) {
    const int64_t ch =
        static_cast<int64_t>(std::ceil(static_cast<float>(span_h) / static_cast<float>(stride_h)));
    const int64_t cw =
        static_cast<int64_t>(std::ceil(static_cast<float>(span_w) / static_cast<float>(stride_w)));
    // One agreeing dimension is enough to make it the plain kind, with the
    // floor sizes.
    if (span_h / stride_h == ch || span_w / stride_w == cw) {
      pool_kind = pool_kind == kAveCaffe ? kAvg : kMax;
      subtype = pool_kind == kAvg ? "avg" : "max";
    } else {
      out_h = ch + 1;
      out_w = cw + 1;
    }
  }
  if (pool_kind == kAvg && (pad_left != 0 || pad_right != 0)) return false;
  if (out_h < 1 || out_w < 1 || SizeProduct32({C, H, W}) < 0 ||
      SizeProduct32({C, out_h, out_w}) < 0 || SizeProduct32({kernel_h, kernel_w}) < 0)
    return false;

  input_shapes.assign(1, MakeShape({-1, static_cast<int32_t>(C), static_cast<int32_t>(H),
                                    static_cast<int32_t>(W)}));
  output_shapes.assign(1, MakeShape({-1, static_cast<int32_t>(C), static_cast<int32_t>(out_h),
                                     static_cast<int32_t>(out_w)}));
  return true;
}

bool PoolingLayer::InitMaxOutput(const Tensor& input, Tensor& output, const LayerOption& opt) {
  if (input.shape.ndim < 1 || output_shapes.empty()) return false;
  ShapeType shape = output_shapes[0];
  shape.dims[0] = input.shape.dims[0];
  return CreateOutput(0, output, shape, input.dtype, opt);
}

bool PoolingLayer::Forward(const Tensor& input, Tensor& output, const LayerOption&) {
  const bool is_float = input.dtype == kDataTypeFloat32;
  if (!is_float && input.dtype != kDataTypeInt8) return false;
  if (output_shapes.empty() || input.shape.ndim != 4 ||
      input.shape.dims[1] != output_shapes[0].dims[1])
    return false;
  ShapeType shape = output_shapes[0];
  shape.dims[0] = input.shape.dims[0];
  if (!ReshapeOutput(0, output, shape, input.dtype)) return false;

  PoolGeometry g;
  g.H = input.shape.dims[2], g.W = input.shape.dims[3];
  g.OH = shape.dims[2], g.OW = shape.dims[3];
  g.kh = kernel_h, g.kw = kernel_w, g.sh = stride_h, g.sw = stride_w;
  g.pt = pad_top, g.pl = pad_left;
  g.r = 1.0f / static_cast<float>(kernel_h * kernel_w);
  const int64_t planes = int64_t{input.shape.dims[0]} * input.shape.dims[1];
  if (is_float) {
    PoolAll(pool_kind, input.ptr<float>(), output.ptr<float>(), planes, g);
  } else {
    PoolAll(pool_kind, input.ptr<int8_t>(), output.ptr<int8_t>(), planes, g);
  }
  return true;
}

}  // namespace kivo

// The pooling layer: one body over float and int8_t planes. Every output is
// the scalar window rule below; output columns whose taps all lie inside
// the plane's columns are also computed eight (float) or thirty-two (int8
// max) at a time, each lane taking the same taps in the same order, so the
// vector columns give the scalar bits.
#include "layers/pooling_layer.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <limits>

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

// ---- Vector columns ------------------------------------------------------
//
// A vector of outputs ow .. ow + L - 1 of one row, lane l being output
// ow + l: for every tap (i, j) in window order the lanes load
// row[(ow + l) * sw - pl + j]. Columns are taken only where every tap of
// every lane lies inside the row, and where the extra element that a
// stride-2 load reads past the last lane's tap does too; a window row
// outside the plane is a 0 for "max" and nothing for the averages.

// Eight float taps, stride SW (0: any stride, through a gather).
template <int SW>
inline __m256 LoadTaps(const float* p, __m256i gather_index) {
  if (SW == 1) return _mm256_loadu_ps(p);
  if (SW == 2) {
    const __m256 lo = _mm256_loadu_ps(p), hi = _mm256_loadu_ps(p + 8);
    const __m256 even = _mm256_shuffle_ps(lo, hi, 0x88);
    return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(even), 0xD8));
  }
  return _mm256_i32gather_ps(p, gather_index, 4);
}

// Thirty-two int8 taps, stride 1 or 2.
template <int SW>
inline __m256i LoadTaps8(const int8_t* p) {
  const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  if (SW == 1) return lo;
  const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
  const __m256i mask = _mm256_set1_epi16(0x00FF);
  const __m256i packed =
      _mm256_packus_epi16(_mm256_and_si256(lo, mask), _mm256_and_si256(hi, mask));
  return _mm256_permute4x64_epi64(packed, 0xD8);
}

// Extra elements a load reads past its last tap.
constexpr int64_t LoadOverrun(int SW) {
  return SW == 2 ? 1 : 0;
}

// Float outputs [lo, hi) of row oh (hi - lo >= 8); a last partial vector
// is computed again over the last eight.
template <int SW>
void FloatRow(int kind, const float* plane, const PoolGeometry& g, int64_t oh, int64_t lo,
              int64_t hi, float* out) {
  const int64_t y0 = oh * g.sh - g.pt;
  const int32_t s = static_cast<int32_t>(g.sw);
  const __m256i index = _mm256_setr_epi32(0, s, 2 * s, 3 * s, 4 * s, 5 * s, 6 * s, 7 * s);
  const bool max = IsMax(kind);
  int64_t rows_in = 0;
  for (int64_t i = 0; i < g.kh; ++i) rows_in += y0 + i >= 0 && y0 + i < g.H;
  const __m256 finish =
      _mm256_set1_ps(kind == PoolingLayer::kAvg ? g.r : static_cast<float>(rows_in * g.kw));
  for (int64_t ow = lo; ow < hi; ow += 8) {
    const int64_t at = std::min(ow, hi - 8);
    const int64_t x0 = at * g.sw - g.pl;
    __m256 acc = max ? _mm256_set1_ps(PoolElem<float>::kLowest) : _mm256_setzero_ps();
    for (int64_t i = 0; i < g.kh; ++i) {
      const int64_t y = y0 + i;
      if (y < 0 || y >= g.H) {
        if (max) acc = _mm256_max_ps(_mm256_setzero_ps(), acc);
        continue;
      }
      const float* p = plane + y * g.W + x0;
      if (max) {
        for (int64_t j = 0; j < g.kw; ++j) acc = _mm256_max_ps(LoadTaps<SW>(p + j, index), acc);
      } else {
        for (int64_t j = 0; j < g.kw; ++j) acc = _mm256_add_ps(acc, LoadTaps<SW>(p + j, index));
      }
    }
    if (!max)
      acc = kind == PoolingLayer::kAvg ? _mm256_mul_ps(acc, finish) : _mm256_div_ps(acc, finish);
    _mm256_storeu_ps(out + at, acc);
  }
}

// Int8 "max" outputs [lo, hi) of row oh (hi - lo >= 32).
template <int SW>
void Int8MaxRow(const int8_t* plane, const PoolGeometry& g, int64_t oh, int64_t lo, int64_t hi,
                int8_t* out) {
  const int64_t y0 = oh * g.sh - g.pt;
  for (int64_t ow = lo; ow < hi; ow += 32) {
    const int64_t at = std::min(ow, hi - 32);
    const int64_t x0 = at * g.sw - g.pl;
    __m256i acc = _mm256_set1_epi8(-128);
    for (int64_t i = 0; i < g.kh; ++i) {
      const int64_t y = y0 + i;
      if (y < 0 || y >= g.H) {
        acc = _mm256_max_epi8(_mm256_setzero_si256(), acc);
        continue;
      }
      const int8_t* p = plane + y * g.W + x0;
      for (int64_t j = 0; j < g.kw; ++j) acc = _mm256_max_epi8(LoadTaps8<SW>(p + j), acc);
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + at), acc);
  }
}

// The vector columns [lo, hi) of a plane for stride SW: empty when fewer
// than `lanes` outputs qualify.
void VectorColumns(const PoolGeometry& g, int64_t overrun, int64_t lanes, int64_t* lo,
                   int64_t* hi) {
  TapRange(-g.pl, g.sw, g.W - g.kw + 1 - overrun, g.OW, lo, hi);
  if (*hi - *lo < lanes) *lo = *hi = 0;
}

// One plane: the vector columns where this type, kind and stride have
// them, the scalar rule everywhere else.
template <int SW>
void FloatPlane(int kind, const float* in, float* out, const PoolGeometry& g) {
  int64_t lo, hi;
  VectorColumns(g, LoadOverrun(SW), 8, &lo, &hi);
  for (int64_t oh = 0; oh < g.OH; ++oh) {
    float* o = out + oh * g.OW;
    for (int64_t ow = 0; ow < lo; ++ow) o[ow] = PoolAt(kind, in, g, oh, ow);
    if (hi > lo) FloatRow<SW>(kind, in, g, oh, lo, hi, o);
    for (int64_t ow = hi; ow < g.OW; ++ow) o[ow] = PoolAt(kind, in, g, oh, ow);
  }
}

template <int SW>
void Int8Plane(int kind, const int8_t* in, int8_t* out, const PoolGeometry& g) {
  int64_t lo = 0, hi = 0;
  // Averages of int8 taps stay scalar: an integer division per output.
  if (IsMax(kind) && SW != 0) VectorColumns(g, LoadOverrun(SW), 32, &lo, &hi);
  for (int64_t oh = 0; oh < g.OH; ++oh) {
    int8_t* o = out + oh * g.OW;
    for (int64_t ow = 0; ow < lo; ++ow) o[ow] = PoolAt(kind, in, g, oh, ow);
    if (hi > lo) Int8MaxRow<SW == 0 ? 1 : SW>(in, g, oh, lo, hi, o);
    for (int64_t ow = hi; ow < g.OW; ++ow) o[ow] = PoolAt(kind, in, g, oh, ow);
  }
}

template <int SW>
void PoolPlane(int kind, const float* in, float* out, const PoolGeometry& g) {
  FloatPlane<SW>(kind, in, out, g);
}
template <int SW>
void PoolPlane(int kind, const int8_t* in, int8_t* out, const PoolGeometry& g) {
  Int8Plane<SW>(kind, in, out, g);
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

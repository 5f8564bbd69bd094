// Geometry checks shared by the convolution layers.
#include "layers/conv_geometry.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "runtime/common.h"

namespace kivo {

bool ReadPadding2D(const std::vector<int>& p, int32_t* top, int32_t* bottom, int32_t* left,
                   int32_t* right) {
  if (p.size() == 2) {
    *top = *bottom = p[0];
    *left = *right = p[1];
    return true;
  }
  if (p.size() >= 4) {
    *top = p[0];
    *bottom = p[1];
    *left = p[2];
    *right = p[3];
    return true;
  }
  return false;
}

bool ConvOutputSize(int64_t in, int64_t pad_begin, int64_t pad_end, int64_t kernel, int64_t stride,
                    int32_t* out) {
  if (stride < 1) return false;
  const int64_t span = in + pad_begin + pad_end - kernel;
  if (span < 0) return false;
  const int64_t n = span / stride + 1;
  if (n > std::numeric_limits<int32_t>::max()) return false;
  *out = static_cast<int32_t>(n);
  return true;
}

bool ReadConv2DGeometry(ConfigParser& record, Conv2DGeometry* g) {
  const std::vector<int> input = record.get_input();
  const std::vector<int> kernel = record.get_kernel();
  const std::vector<int> stride = record.get_stride();
  if (input.size() < 3 || kernel.size() < 3 || stride.size() < 2) return false;
  g->in_c = input[0];
  g->in_h = input[1];
  g->in_w = input[2];
  g->out_c = kernel[0];
  g->kernel_h = kernel[1];
  g->kernel_w = kernel[2];
  g->stride_h = stride[0];
  g->stride_w = stride[1];
  if (!ReadPadding2D(record.get_padding(), &g->pad_top, &g->pad_bottom, &g->pad_left,
                     &g->pad_right))
    return false;
  return g->in_c >= 1 && g->in_h >= 1 && g->in_w >= 1 && g->out_c >= 1 && g->kernel_h >= 1 &&
         g->kernel_w >= 1 && g->stride_h >= 1 && g->stride_w >= 1;
}

void AddChannelBias(float* out, int64_t batch, int64_t item, int64_t channels, int64_t plane,
                    const float* bias) {
  for (int64_t b = 0; b < batch; ++b)
    for (int64_t n = 0; n < channels; ++n) AddPlaneBias(out + b * item + n * plane, plane, bias[n]);
}

namespace {

inline __m256i LaneMask(int64_t n) {
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n)),
                            _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// Runs written in ascending order, each rounded up to whole vectors: a
// run's last store may spill up to 7 floats past it, which the next run (or
// the next row) overwrites; the source is read only below n. (Masked stores
// are slow on some cores; masked loads are not.)
inline void CopyFloats(float* d, const float* s, int64_t n) {
  int64_t t = 0;
  for (; t + 8 <= n; t += 8) _mm256_storeu_ps(d + t, _mm256_loadu_ps(s + t));
  if (t < n) _mm256_storeu_ps(d + t, _mm256_maskload_ps(s + t, LaneMask(n - t)));
}

inline void ZeroFloats(float* d, int64_t n) {
  for (int64_t t = 0; t < n; t += 8) _mm256_storeu_ps(d + t, _mm256_setzero_ps());
}

// Output columns per chunk of a pointwise kernel's K-row input: a chunk of
// K x columns floats stays within the core's L2 while it is multiplied.
int64_t ChunkColumns(int64_t K, int64_t P) {
  const int64_t target = 256 * 1024 / static_cast<int64_t>(sizeof(float));
  const int64_t cols = std::max<int64_t>(16, target / std::max<int64_t>(K, 1) / 16 * 16);
  return std::min(cols, P);
}

}  // namespace

// The panel source of the general (strided) form: each k row of a panel
// gathered from the image, zeros outside it.
void PackColumnPanel(const void* source, int k0, int kb, int64_t j0, int nb, int w, float* buf) {
  const ColumnSource& g = *static_cast<const ColumnSource*>(source);
  // The panel's columns as runs along one output row: a run starts at
  // output (od, oh, ow) and covers n columns of that row.
  struct Run {
    int64_t z, y, x;  // input position of tap (0, 0, 0) of the run's first column
    int off, n;
  };
  Run runs[64];
  int nruns = 0;
  {
    const int64_t plane = g.OH * g.OW;
    int64_t od = j0 / plane, oh = j0 % plane / g.OW, ow = j0 % g.OW;
    for (int off = 0; off < nb && nruns < 64;) {
      const int n = static_cast<int>(std::min<int64_t>(g.OW - ow, nb - off));
      runs[nruns++] = {od * g.sd - g.pd, oh * g.sh - g.ph, ow * g.sw - g.pw, off, n};
      off += n;
      ow = 0;
      if (++oh == g.OH) oh = 0, ++od;
    }
  }
  // Row k0 as (c, a, i, j), then stepped along with k.
  int64_t j = k0 % g.kw, t = k0 / g.kw;
  int64_t i = t % g.kh;
  t /= g.kh;
  int64_t a = t % g.kd, c = t / g.kd;
  const int64_t HW = g.H * g.W;
  for (int k = 0; k < kb; ++k) {
    float* dst = buf + int64_t{k} * w;
    const float* volume = g.in + c * g.D * HW;
    for (int r = 0; r < nruns; ++r) {
      const Run& run = runs[r];
      float* d = dst + run.off;
      const int64_t z = run.z + a, y = run.y + i, x0 = run.x + j;
      if (z < 0 || z >= g.D || y < 0 || y >= g.H) {
        ZeroFloats(d, run.n);
        continue;
      }
      const float* row = volume + z * HW + y * g.W;
      if (g.sw == 1) {
        // Taps x0 .. x0 + n - 1; those inside [0, W) are one run.
        const int64_t lo = std::clamp<int64_t>(-x0, 0, run.n);
        const int64_t hi = std::clamp<int64_t>(g.W - x0, lo, run.n);
        if (lo == 0 && hi == run.n) {
          CopyFloats(d, row + x0, run.n);
          continue;
        }
        ZeroFloats(d, lo);
        CopyFloats(d + lo, row + x0 + lo, hi - lo);
        ZeroFloats(d + hi, run.n - hi);
      } else {
        int64_t lo, hi;
        TapRange(x0, g.sw, g.W, run.n, &lo, &hi);
        GatherTaps(d, row, x0, g.sw, 0, run.n, lo, hi);
      }
    }
    ZeroFloats(dst + nb, w - nb);
    if (++j == g.kw) {
      j = 0;
      if (++i == g.kh) {
        i = 0;
        if (++a == g.kd) a = 0, ++c;
      }
    }
  }
}

// From this many output channels on, the shifted form's vectors run along
// the channels (sgemm_offset_cols) and only valid positions are computed.
constexpr int64_t kChannelRows = 16;

// The item in a zero-padded volume, Dp x Hp x Wp per channel.
void PadVolume(const ColumnSource& g, const float* in, float* padded) {
  const int64_t Dp = g.Dp(), Hp = g.Hp(), Wp = g.Wp();
  for (int64_t c = 0; c < g.C; ++c)
    for (int64_t z = 0; z < Dp; ++z)
      for (int64_t y = 0; y < Hp; ++y) {
        float* dst = padded + ((c * Dp + z) * Hp + y) * Wp;
        const int64_t sz = z - g.pd, sy = y - g.ph;
        if (sz < 0 || sz >= g.D || sy < 0 || sy >= g.H) {
          std::fill(dst, dst + Wp, 0.0f);
          continue;
        }
        // Columns pw .. pw + W - 1 hold the row; a kernel that runs past the
        // right edge reads zeros, one that stops short ignores the rest.
        const float* row = in + ((c * g.D + sz) * g.H + sy) * g.W;
        const int64_t lo = std::min(g.pw, Wp), n = std::clamp<int64_t>(Wp - g.pw, 0, g.W);
        std::fill(dst, dst + lo, 0.0f);
        std::copy(row, row + n, dst + lo);
        std::fill(dst + lo + n, dst + Wp, 0.0f);
      }
}

bool ColumnSource::ChannelPath(int64_t out_c) const {
  return Shifted() && out_c >= kChannelRows;
}

ScratchList ColumnSource::Scratch(int64_t out_c) const {
  ScratchList list;
  list.AddFloats(kPanelFloats);
  const bool channels = ChannelPath(out_c);
  if (Shifted())
    list.AddFloats(PaddedFloats() + 8)
        .AddFloats(channels ? 0 : SizeProduct({out_c, ShiftedPositions()}))
        .Add(SizeProduct({C, kd, kh, kw, int64_t{sizeof(int64_t)}}))
        .AddFloats(channels ? 0 : SizeProduct({RoundUp16(out_c), C, kd, kh, kw}))
        .Add(channels ? SizeProduct({OD, OH, OW, int64_t{sizeof(int64_t)}}) : 0);
  else
    list.Add(0).Add(0).Add(0).Add(0).Add(0);
  return list;
}

bool PackChannelWeights(const float* weights, int64_t out_c, int64_t K,
                        PrivateMemPool<float>& pool, float** packed) {
  if (*packed == nullptr &&
      !pool.Alloc(packed, static_cast<uint64_t>(offset_cols_a_floats(out_c, K)) * sizeof(float)))
    return false;
  pack_offset_cols_a(static_cast<int>(out_c), static_cast<int>(K), weights, static_cast<int>(K),
                     *packed);
  return true;
}

namespace {

// Every element of each of out_c planes of P floats plus its channel's bias.
void AddBiasPlanes(float* o, int out_c, int64_t P, const float* bias) {
  if (bias)
    for (int n = 0; n < out_c; ++n) AddPlaneBias(o + n * P, P, bias[n]);
}

}  // namespace

bool ConvolveItem(const float* weights, const float* packed, const float* bias, bool relu,
                  int out_c, const ColumnSource& cols, bool pointwise, float* o,
                  const ScratchTaker& take) {
  const int K = static_cast<int>(cols.C * cols.kd * cols.kh * cols.kw);
  const int64_t P = cols.OD * cols.OH * cols.OW;
  if (pointwise) {
    const int64_t chunk = ChunkColumns(K, P);
    for (int64_t p0 = 0; p0 < P; p0 += chunk) {
      const int w = static_cast<int>(std::min(chunk, P - p0));
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, out_c, w, K, 1.0f, weights, K,
                  cols.in + p0, static_cast<int>(P), 0.0f, o + p0, static_cast<int>(P));
    }
    AddBiasPlanes(o, out_c, P, bias);
    return false;
  }
  float* buf = take.get<float>(0);
  if (!cols.Shifted()) {
    sgemm_panel_source(out_c, static_cast<int>(P), K, weights, K, {&PackColumnPanel, &cols}, buf,
                       o, static_cast<int>(P));
    AddBiasPlanes(o, out_c, P, bias);
    return false;
  }
  float* padded = take.get<float>(1);
  float* shifted = take.get<float>(2);
  int64_t* off = take.get<int64_t>(3);
  PadVolume(cols, cols.in, padded);
  std::fill(padded + cols.PaddedFloats(), padded + cols.PaddedFloats() + 8, 0.0f);
  const int64_t Wp = cols.Wp(), HWp = cols.Hp() * Wp, DHWp = cols.Dp() * HWp;
  int64_t k = 0;
  for (int64_t c = 0; c < cols.C; ++c)
    for (int64_t a = 0; a < cols.kd; ++a)
      for (int64_t i = 0; i < cols.kh; ++i)
        for (int64_t j = 0; j < cols.kw; ++j) off[k++] = c * DHWp + a * HWp + i * Wp + j;
  if (cols.ChannelPath(out_c)) {
    // Vectors along the output channels: the valid positions only, written
    // in place with their bias (and the relu).
    int64_t* col = take.get<int64_t>(5);
    int64_t p = 0;
    for (int64_t od = 0; od < cols.OD; ++od)
      for (int64_t oh = 0; oh < cols.OH; ++oh)
        for (int64_t ow = 0; ow < cols.OW; ++ow) col[p++] = od * HWp + oh * Wp + ow;
    sgemm_offset_cols(out_c, static_cast<int>(P), K, packed, padded, off, col, bias, relu, o,
                      static_cast<int>(P));
    return true;
  }
  const int64_t Q = cols.ShiftedPositions();
  sgemm_offset_rows(out_c, static_cast<int>(Q), K, weights, K, padded, off, take.get<float>(4),
                    buf, shifted, static_cast<int>(Q));
  // The valid positions, row by row, each with its channel's bias.
  for (int64_t n = 0; n < out_c; ++n)
    for (int64_t od = 0; od < cols.OD; ++od)
      for (int64_t oh = 0; oh < cols.OH; ++oh) {
        const float* src = shifted + n * Q + od * HWp + oh * Wp;
        float* dst = o + ((n * cols.OD + od) * cols.OH + oh) * cols.OW;
        if (bias)
          for (int64_t ow = 0; ow < cols.OW; ++ow) dst[ow] = src[ow] + bias[n];
        else
          std::copy(src, src + cols.OW, dst);
      }
  return false;
}

}  // namespace kivo

// Geometry shared by the convolution layers: the 2-D record geometry, the
// two padding forms, output sizes, tap ranges, the column-matrix multiply
// and the bias epilogue.
#pragma once

#ifdef __AVX2__
#include <immintrin.h>
#endif

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "kernels/cblas_x86.h"
#include "runtime/common.h"
#include "runtime/config_parser.h"
#include "runtime/layer.h"
#include "runtime/mempool.h"

namespace kivo {

// Padding of a 2-D record: two values are [top = bottom, left = right],
// four or more are [top, bottom, left, right] (later values ignored). Any
// other count reads past the list and is refused.
bool ReadPadding2D(const std::vector<int>& p, int32_t* top, int32_t* bottom, int32_t* left,
                   int32_t* right);

// (in + pad_begin + pad_end - kernel) / stride + 1, computed in 64 bits.
// False for a stride below 1, a padded extent smaller than the kernel, or a
// result beyond int32.
bool ConvOutputSize(int64_t in, int64_t pad_begin, int64_t pad_end, int64_t kernel, int64_t stride,
                    int32_t* out);

// The 2-D geometry that the convolution records share: "input" [C, H, W],
// "kernel" [N, kh, kw], "stride" [sh, sw] and "padding" (ReadPadding2D).
struct Conv2DGeometry {
  int32_t in_c = 0, in_h = 0, in_w = 0;
  int32_t out_c = 0, kernel_h = 0, kernel_w = 0;
  int32_t stride_h = 0, stride_w = 0;
  int32_t pad_top = 0, pad_bottom = 0, pad_left = 0, pad_right = 0;
};
// False for a list shorter than the values read, or C, H, W, N, kh, kw or a
// stride below 1.
bool ReadConv2DGeometry(ConfigParser& record, Conv2DGeometry* g);

// Copies the geometry into a layer's fields of the same names.
template <typename L>
void SetGeometry(const Conv2DGeometry& g, L* l) {
  l->in_c = g.in_c, l->in_h = g.in_h, l->in_w = g.in_w;
  l->out_c = g.out_c, l->kernel_h = g.kernel_h, l->kernel_w = g.kernel_w;
  l->stride_h = g.stride_h, l->stride_w = g.stride_w;
  l->pad_top = g.pad_top, l->pad_bottom = g.pad_bottom;
  l->pad_left = g.pad_left, l->pad_right = g.pad_right;
}

// The bias epilogue: out[b][n][k] += bias[n] for `batch` items `item`
// floats apart, `channels` planes of `plane` floats each.
void AddChannelBias(float* out, int64_t batch, int64_t item, int64_t channels, int64_t plane,
                    const float* bias);
// One plane: p[k] += v.
inline void AddPlaneBias(float* p, int64_t plane, float v) {
  for (int64_t k = 0; k < plane; ++k) p[k] += v;
}

// Output columns [ow_a, ow_b) of one column-matrix row: tap ow reads
// row[x0 + ow * stride] for ow in [lo, hi) and 0 elsewhere; a null row (a
// padding row) gives zeros only. Writes ow_b - ow_a floats to dst.
// (Inline: it runs once per output row of every column-matrix row.)
inline void GatherTaps(float* dst, const float* row, int64_t x0, int64_t stride, int64_t ow_a,
                       int64_t ow_b, int64_t lo, int64_t hi);

// The output columns [lo, hi) whose taps x = x0 + ow * stride fall inside
// [0, width), clamped to [0, count).
inline void TapRange(int64_t x0, int64_t stride, int64_t width, int64_t count, int64_t* lo,
                     int64_t* hi);

// n rounded up to a multiple of 16 (the column-matrix row pitch).
inline int64_t RoundUp16(int64_t n) {
  return (n + 15) / 16 * 16;
}

// The column matrix of one item: row ((c*kd + a)*kh + i)*kw + j, column
// (od*OH + oh)*OW + ow holds in[c][z][y][x] with z = od*sd + a - pd, y =
// oh*sh + i - ph, x = ow*sw + j - pw, or 0 outside the volume (a 2-D
// convolution is D = kd = sd = OD = 1, pd = 0). The matrix is never
// stored: its panels are packed from the image as the multiply needs them.
//
// With unit strides and no negative pads ("shifted") the item is first
// copied into a volume padded with zeros, Dp x Hp x Wp per channel; there
// row k of the matrix is that volume shifted by off(k) = ((c*Dp + a)*Hp +
// i)*Wp + j, read at the padded positions q = (od*Hp + oh)*Wp + ow, and is
// read in place. From 16 output channels on (ChannelPath), the vectors run
// along the channels and only the valid positions are computed, straight
// into the output (sgemm_offset_cols, from weights the layer packed once);
// below that they run along the positions (sgemm_offset_rows) over every q
// below ShiftedPositions(), those with oh >= OH or ow >= OW are dropped and
// the valid ones copied out. Every kept element is the same chain over the
// same values (the padding is +0 as in the matrix).
struct ColumnSource {
  const float* in = nullptr;
  int64_t C = 0, D = 1, H = 0, W = 0;
  int64_t kd = 1, kh = 0, kw = 0, sd = 1, sh = 1, sw = 1, pd = 0, ph = 0, pw = 0;
  int64_t OD = 1, OH = 0, OW = 0;

  bool Shifted() const {
    return sd == 1 && sh == 1 && sw == 1 && pd >= 0 && ph >= 0 && pw >= 0;
  }
  // Whether a multiply with out_c output channels (not pointwise) runs its
  // vectors along the channels, from weights packed by PackChannelWeights.
  bool ChannelPath(int64_t out_c) const;
  // Padded extents (unit strides): the positions read plus the kernel.
  int64_t Dp() const { return OD + kd - 1; }
  int64_t Hp() const { return OH + kh - 1; }
  int64_t Wp() const { return OW + kw - 1; }
  int64_t PaddedFloats() const { return SizeProduct({C, Dp(), Hp(), Wp()}); }
  // One past the last valid padded position.
  int64_t ShiftedPositions() const { return ((OD - 1) * Hp() + OH - 1) * Wp() + OW; }
  // Scratch of one item's multiply with out_c output channels: the panel
  // buffer, then (shifted only) the padded volume, the output at the padded
  // positions and the interleaved weights (below 16 channels), the row
  // offsets and the positions' offsets (16 channels and more).
  ScratchList Scratch(int64_t out_c) const;
};

// The weights packed once for the channel path, in a block of the layer's
// private pool taken on the first call (*packed null) and rewritten by
// later ones; false when that block cannot be had.
bool PackChannelWeights(const float* weights, int64_t out_c, int64_t K,
                        PrivateMemPool<float>& pool, float** packed);

// One item: o (out_c x P, P = OD*OH*OW) = weights (out_c x K) x its column
// matrix, then, when bias is set, bias[n] added to every element of
// channel n, over the blocks of cols.Scratch(out_c) (taken in order by
// `take`). pointwise: cols.in itself is the column matrix (row pitch P),
// read in place in chunks that stay in L2. packed: the weights packed by
// PackChannelWeights (read only on the channel path). Each output element
// is one chain over all K whichever path runs, then the bias. relu: the
// channel path applies the relu of the activation table to each element
// as it is stored, and returns true; the other paths return false and
// leave the activation to the caller.
bool ConvolveItem(const float* weights, const float* packed, const float* bias, bool relu,
                  int out_c, const ColumnSource& cols, bool pointwise, float* o,
                  const ScratchTaker& take);

inline void TapRange(int64_t x0, int64_t stride, int64_t width, int64_t count, int64_t* lo,
                     int64_t* hi) {
  int64_t a = x0 >= 0 ? 0 : (-x0 + stride - 1) / stride;
  int64_t b = width - x0 <= 0 ? 0 : (width - x0 + stride - 1) / stride;
  b = std::min(b, count);
  a = std::min(a, b);
  *lo = a;
  *hi = b;
}

inline void GatherTaps(float* dst, const float* row, int64_t x0, int64_t stride, int64_t ow_a,
                       int64_t ow_b, int64_t lo, int64_t hi) {
  if (row == nullptr) {
    std::memset(dst, 0, static_cast<size_t>(ow_b - ow_a) * sizeof(float));
    return;
  }
  const int64_t a = std::clamp(lo, ow_a, ow_b), b = std::clamp(hi, a, ow_b);
  for (int64_t ow = ow_a; ow < a; ++ow) dst[ow - ow_a] = 0.0f;
  if (stride == 1) {
    if (b > a)
      std::memcpy(dst + (a - ow_a), row + (x0 + a), static_cast<size_t>(b - a) * sizeof(float));
  } else {
    const float* src = row + (x0 + a * stride);
    float* d = dst + (a - ow_a);
    const int64_t n = b - a;
    int64_t k = 0;
#ifdef __AVX2__
    if (stride == 2) {
      // Even lanes of 16 floats; the last of them read is src[2k + 14],
      // which is a tap itself while k + 8 <= n.
      for (; k + 9 <= n; k += 8) {
        const __m256 lo8 = _mm256_loadu_ps(src + 2 * k), hi8 = _mm256_loadu_ps(src + 2 * k + 8);
        const __m256 even = _mm256_shuffle_ps(lo8, hi8, 0x88);
        _mm256_storeu_ps(d + k,
                         _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(even), 0xD8)));
      }
    }
#endif
    for (; k < n; ++k) d[k] = src[k * stride];
  }
  for (int64_t ow = b; ow < ow_b; ++ow) dst[ow - ow_a] = 0.0f;
}

}  // namespace kivo

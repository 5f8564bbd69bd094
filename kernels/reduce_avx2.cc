// Axis reductions with 256-bit vectors. Every output keeps its one chain in
// ascending a; the walks only change how many chains run side by side:
//   inner >= 8: panels of up to 64 columns per slice, one accumulator per
//               8 columns, the axis rows read with stride inner;
//   inner == 1: eight slices at once (sixteen for sum, mean and product), 8 x 8
//               blocks transposed so that lane l carries slice l's chain;
//   the rest (inner < 8, the inner % 8 last columns, the slices left over
//   from the groups of eight): scalar chains, up to eight slices at once.
#include "kernels/reduce_avx2.h"

#include <immintrin.h>

namespace kivo {
namespace {

using Index = unsigned long long;

struct SumOp {
  static constexpr bool kWaitsOnLatency = true;
  static __m256 Vec(__m256 r, __m256 x) { return _mm256_add_ps(r, x); }
  static float Scalar(float r, float x) { return r + x; }
};

// MAXPS returns its second operand unless the first is greater: exactly
// (r > x) ? r : x, NaN included.
struct MaxOp {
  static constexpr bool kWaitsOnLatency = false;
  static __m256 Vec(__m256 r, __m256 x) { return _mm256_max_ps(r, x); }
  static float Scalar(float r, float x) { return r > x ? r : x; }
};

// MINPS likewise: exactly (r < x) ? r : x.
struct MinOp {
  static constexpr bool kWaitsOnLatency = false;
  static __m256 Vec(__m256 r, __m256 x) { return _mm256_min_ps(r, x); }
  static float Scalar(float r, float x) { return r < x ? r : x; }
};

// The product chain starts from element 0, which is 1.0f times it.
struct ProdOp {
  static constexpr bool kWaitsOnLatency = true;
  static __m256 Vec(__m256 r, __m256 x) { return _mm256_mul_ps(r, x); }
  static float Scalar(float r, float x) { return r * x; }
};

template <bool kMean>
inline __m256 Finish(__m256 r, __m256 q) {
  return kMean ? _mm256_mul_ps(r, q) : r;
}

template <bool kMean>
inline float Finish(float r, float q) {
  return kMean ? r * q : r;
}

// V * 8 columns of one slice: in and out point at the first column.
template <typename Op, bool kMean, int V>
inline void ColumnPanel(float* out, const float* in, Index axis, Index inner, __m256 q) {
  __m256 r[V];
  for (int v = 0; v < V; ++v) r[v] = _mm256_loadu_ps(in + 8 * v);
  for (Index a = 1; a < axis; ++a) {
    const float* row = in + a * inner;
    for (int v = 0; v < V; ++v) r[v] = Op::Vec(r[v], _mm256_loadu_ps(row + 8 * v));
  }
  for (int v = 0; v < V; ++v) _mm256_storeu_ps(out + 8 * v, Finish<kMean>(r[v], q));
}

// Columns 0 .. 8 * floor(inner / 8) - 1 of one slice.
template <typename Op, bool kMean>
void VectorColumns(float* out, const float* in, Index axis, Index inner, __m256 q) {
  Index j = 0;
  for (; j + 64 <= inner; j += 64) ColumnPanel<Op, kMean, 8>(out + j, in + j, axis, inner, q);
  if (j + 32 <= inner) {
    ColumnPanel<Op, kMean, 4>(out + j, in + j, axis, inner, q);
    j += 32;
  }
  if (j + 16 <= inner) {
    ColumnPanel<Op, kMean, 2>(out + j, in + j, axis, inner, q);
    j += 16;
  }
  if (j + 8 <= inner) ColumnPanel<Op, kMean, 1>(out + j, in + j, axis, inner, q);
}

// Columns j0 .. inner - 1 (at most 7 of them) of `slices` <= 8 slices.
template <typename Op, bool kMean>
void ScalarColumns(float* out, const float* in, Index slices, Index axis, Index inner, Index j0,
                   float q) {
  const Index cols = inner - j0;
  const Index stride = axis * inner;
  float r[8][7];
  for (Index l = 0; l < slices; ++l)
    for (Index c = 0; c < cols; ++c) r[l][c] = in[l * stride + j0 + c];
  for (Index a = 1; a < axis; ++a)
    for (Index l = 0; l < slices; ++l) {
      const float* row = in + l * stride + a * inner + j0;
      for (Index c = 0; c < cols; ++c) r[l][c] = Op::Scalar(r[l][c], row[c]);
    }
  for (Index l = 0; l < slices; ++l)
    for (Index c = 0; c < cols; ++c) out[l * inner + j0 + c] = Finish<kMean>(r[l][c], q);
}

// One slice of inner 1: a single chain kept in a register.
template <typename Op, bool kMean>
float OneRow(const float* in, Index axis, float q) {
  float r = in[0];
  for (Index a = 1; a < axis; ++a) r = Op::Scalar(r, in[a]);
  return Finish<kMean>(r, q);
}

// t[k] lane l = row l, element k.
inline void Transpose8x8(const __m256 row[8], __m256 t[8]) {
  const __m256 u0 = _mm256_unpacklo_ps(row[0], row[1]), u1 = _mm256_unpackhi_ps(row[0], row[1]);
  const __m256 u2 = _mm256_unpacklo_ps(row[2], row[3]), u3 = _mm256_unpackhi_ps(row[2], row[3]);
  const __m256 u4 = _mm256_unpacklo_ps(row[4], row[5]), u5 = _mm256_unpackhi_ps(row[4], row[5]);
  const __m256 u6 = _mm256_unpacklo_ps(row[6], row[7]), u7 = _mm256_unpackhi_ps(row[6], row[7]);
  const __m256 s0 = _mm256_shuffle_ps(u0, u2, 0x44), s1 = _mm256_shuffle_ps(u0, u2, 0xEE);
  const __m256 s2 = _mm256_shuffle_ps(u1, u3, 0x44), s3 = _mm256_shuffle_ps(u1, u3, 0xEE);
  const __m256 s4 = _mm256_shuffle_ps(u4, u6, 0x44), s5 = _mm256_shuffle_ps(u4, u6, 0xEE);
  const __m256 s6 = _mm256_shuffle_ps(u5, u7, 0x44), s7 = _mm256_shuffle_ps(u5, u7, 0xEE);
  t[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
  t[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
  t[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
  t[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
  t[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
  t[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
  t[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
  t[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
}

// Element a of eight rows `axis` apart, lane l from row l.
inline __m256 Gather8(const float* in, Index axis, Index a) {
  const float* p = in + a;
  return _mm256_setr_ps(p[0], p[axis], p[2 * axis], p[3 * axis], p[4 * axis], p[5 * axis],
                        p[6 * axis], p[7 * axis]);
}

// Combines elements a .. a + 7 of eight rows `axis` apart into r (lane l
// from row l), in ascending a; a = 0 starts the chains at element 0.
template <typename Op>
inline __m256 Block8x8(__m256 r, const float* in, Index axis, Index a) {
  __m256 row[8], t[8];
  for (int l = 0; l < 8; ++l) row[l] = _mm256_loadu_ps(in + l * axis + a);
  Transpose8x8(row, t);
  int k = 0;
  if (a == 0) r = t[k++];
  for (; k < 8; ++k) r = Op::Vec(r, t[k]);
  return r;
}

// Elements a .. a + 15: a 64-byte stretch of each row, used up while in L1.
template <typename Op>
inline __m256 Step16(__m256 r, const float* in, Index axis, Index a) {
  return Block8x8<Op>(Block8x8<Op>(r, in, axis, a), in, axis, a + 8);
}

// Elements a .. axis - 1 of eight rows (a is a multiple of 16), then out.
template <typename Op, bool kMean>
inline void FinishRows(float* out, __m256 r, const float* in, Index axis, Index a, __m256 q) {
  if (a + 8 <= axis) {
    r = Block8x8<Op>(r, in, axis, a);
    a += 8;
  } else if (a == 0) {
    r = Gather8(in, axis, 0);
    a = 1;
  }
  for (; a < axis; ++a) r = Op::Vec(r, Gather8(in, axis, a));
  _mm256_storeu_ps(out, Finish<kMean>(r, q));
}

// Eight slices of inner 1 (rows of axis floats): out[l] from row l.
template <typename Op, bool kMean>
void EightRows(float* out, const float* in, Index axis, __m256 q) {
  const Index end = axis - axis % 16;
  __m256 r = _mm256_setzero_ps();
  for (Index a = 0; a < end; a += 16) r = Step16<Op>(r, in, axis, a);
  FinishRows<Op, kMean>(out, r, in, axis, end, q);
}

// Sixteen slices as two groups of eight, whose chains overlap.
template <typename Op, bool kMean>
void SixteenRows(float* out, const float* in, Index axis, __m256 q) {
  const float* in1 = in + 8 * axis;
  const Index end = axis - axis % 16;
  __m256 r0 = _mm256_setzero_ps(), r1 = r0;
  for (Index a = 0; a < end; a += 16) {
    r0 = Step16<Op>(r0, in, axis, a);
    r1 = Step16<Op>(r1, in1, axis, a);
  }
  FinishRows<Op, kMean>(out, r0, in, axis, end, q);
  FinishRows<Op, kMean>(out + 8, r1, in1, axis, end, q);
}

template <typename Op, bool kMean>
void Reduce(float* out, const float* in, Index outer, Index axis, Index inner) {
  if (outer == 0 || axis == 0 || inner == 0) return;
  const float qs = kMean ? 1.0f / static_cast<float>(axis) : 1.0f;
  const __m256 q = _mm256_set1_ps(qs);
  const Index stride = axis * inner;

  if (inner == 1) {
    Index o = 0;
    // One chain of eight slices waits on the add's latency; two overlap it.
    // Not for rows a multiple of 4 KB apart: sixteen of them share one L1
    // set (8 ways) at equal a, and the lines are lost before they are used.
    if (Op::kWaitsOnLatency && axis % 1024 != 0)
      for (; o + 16 <= outer; o += 16) SixteenRows<Op, kMean>(out + o, in + o * axis, axis, q);
    for (; o + 8 <= outer; o += 8) EightRows<Op, kMean>(out + o, in + o * axis, axis, q);
    for (; o < outer; ++o) out[o] = OneRow<Op, kMean>(in + o * axis, axis, qs);
    return;
  }
  const Index jv = inner - inner % 8;
  for (Index o = 0; o < outer; o += 8) {
    const Index slices = outer - o < 8 ? outer - o : 8;
    for (Index l = 0; l < slices && jv > 0; ++l)
      VectorColumns<Op, kMean>(out + (o + l) * inner, in + (o + l) * stride, axis, inner, q);
    if (jv < inner)
      ScalarColumns<Op, kMean>(out + o * inner, in + o * stride, slices, axis, inner, jv, qs);
  }
}

}  // namespace

void reduce_sum_avx2(float* out, const float* in, unsigned long long outer,
                     unsigned long long axis, unsigned long long inner) {
  Reduce<SumOp, false>(out, in, outer, axis, inner);
}

void reduce_mean_avx2(float* out, const float* in, unsigned long long outer,
                      unsigned long long axis, unsigned long long inner) {
  Reduce<SumOp, true>(out, in, outer, axis, inner);
}

void reduce_max_avx2(float* out, const float* in, unsigned long long outer,
                     unsigned long long axis, unsigned long long inner) {
  Reduce<MaxOp, false>(out, in, outer, axis, inner);
}

void reduce_min_avx2(float* out, const float* in, unsigned long long outer,
                     unsigned long long axis, unsigned long long inner) {
  Reduce<MinOp, false>(out, in, outer, axis, inner);
}

void reduce_prod_avx2(float* out, const float* in, unsigned long long outer,
                      unsigned long long axis, unsigned long long inner) {
  Reduce<ProdOp, false>(out, in, outer, axis, inner);
}

}  // namespace kivo

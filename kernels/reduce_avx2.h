// Float32 reductions over the middle index of an [outer][axis][inner] array
// (AVX2, no run-time processor check).
#pragma once

namespace kivo {

// out[o][j] (at out + o * inner + j) is the reduction over a of in[o][a][j]
// (at in + (o * axis + a) * inner + j). Each output is one chain in
// ascending a, started from in[o][0][j]:
//   sum:  r = r + x
//   mean: the sum, then times q = 1.0f / (float)axis, formed once per call
//         (so sum * q, not sum / axis; axis 1 gives exactly in)
//   max:  r = (r > x) ? r : x, as MAXPS gives it: a NaN x replaces r, a NaN
//         r is replaced by the next x, so only a NaN last along the axis
//         survives
//   min:  r = (r < x) ? r : x, as MINPS gives it (the same NaN rules)
//   prod: r = r * x (the chain from 1.0f, whose first product is in[o][0][j])
// Vector and scalar columns compute the same chain, so the bits depend on
// neither the walk nor inner % 8. out must not overlap in. outer, axis or
// inner 0 returns at once, reading and writing nothing (axis 0 has no
// first element to start from). No alignment needed, nothing allocated.
void reduce_sum_avx2(float* out, const float* in, unsigned long long outer,
                     unsigned long long axis, unsigned long long inner);
void reduce_mean_avx2(float* out, const float* in, unsigned long long outer,
                      unsigned long long axis, unsigned long long inner);
void reduce_max_avx2(float* out, const float* in, unsigned long long outer,
                     unsigned long long axis, unsigned long long inner);
void reduce_min_avx2(float* out, const float* in, unsigned long long outer,
                     unsigned long long axis, unsigned long long inner);
void reduce_prod_avx2(float* out, const float* in, unsigned long long outer,
                      unsigned long long axis, unsigned long long inner);

}  // namespace kivo

// Layer normalisation of one float32 row (AVX2 + FMA, no run-time processor
// check). Both entries are global, outside namespace kivo.
#pragma once

// Normalises in[0 .. n-1] into out with the population variance:
//   mean = sum / n, var = sum((x - mean)^2) / n, s = refined rsqrt(var + eps)
//   out[i] = fma(x[i] - mean, s * gamma[i], beta[i])   gamma and beta non-null
//   out[i] = (x[i] - mean) * s                         otherwise (gamma alone
//                                                      is ignored)
// The order is fixed, so results are reproducible bit for bit:
//   - the first nb = n - n % 8 elements (the body) go into eight lane sums,
//     lane j adding elements 8b + j in block order from 0; the scalar sum
//     starts at 0.0f, adds lanes 0 .. 7 in that order, then the tail elements
//     in index order. The squared deviations follow the same scheme with
//     each term added by fused multiply-add (the lanes folded by plain adds).
//   - s = ((r0 * t) * r0 + -3.0f) * (r0 * -0.5f), t = var + eps, r0 the
//     processor's approximate reciprocal square root of t, each operation
//     rounded to float.
//   - the product s * gamma[i] is rounded before the fma; body and tail use
//     the same formula.
// out may equal in (no other overlap). n = 0 reads and writes nothing. eps 0
// on a constant row gives NaN (t = 0, r0 = inf). No alignment needed,
// nothing allocated.
void layerNorm(float* out, const float* in, const float* gamma, const float* beta, float eps,
               unsigned long long n);
// The implementation behind layerNorm; same contract.
void _AVX_LayerNorm(float* out, const float* in, const float* gamma, const float* beta, float eps,
                    unsigned long long n);

// Vectorised float32 activation kernels (AVX2 + FMA, no run-time check).
//
// Every kernel runs elements 0 .. nb-1 (nb = n - n % 8) through a 256-bit
// body, eight per step, and the last n % 8 one at a time through a scalar
// tail. For Softmax, Sigmoid, Tanh and Gelu the body and the tail use
// different exponentials (an 8-lane Cephes polynomial against the C
// library), so an element's result depends on which side of nb it falls.
// `in` and `out` may be the same array; partial overlap is not allowed. No
// alignment is needed, nothing is allocated, nothing fails. A NaN input
// gives NaN on both paths; in Softmax it never becomes the maximum and
// turns the whole row into NaN through the sum.
#pragma once

#include <xmmintrin.h>

namespace kivo {

// Row softmax over n floats. Body: 8-lane exponential, normalised by a
// refined approximate reciprocal; tail: expf, normalised by 1.0f / sum.
// n <= 0 writes nothing.
void Softmax(float* in, float* out, int n);
// 1 / (1 + exp(-x)); the tail in double precision. n <= 0 writes nothing.
void Sigmoid(float* in, float* out, int n);
// 2 / (1 + exp(-2x)) - 1; the tail in double precision. n <= 0 writes nothing.
void Tanh(float* in, float* out, int n);
// Tanh-form GELU with c = 0.797884 and a = 0.044715; the tail in double
// precision through the library tanh. n <= 0 writes nothing.
void Gelu(float* in, float* out, int n);
// (0 > x) ? 0 : x, so -0.0 and NaN pass unchanged. n <= 0 writes nothing.
void Relu(float* in, float* out, int n);
// max(x, 0) + min(slope * x, 0). n <= 0 writes nothing.
void LeakyRelu(float* in, float* out, int n, float slope);

// Lanes a, b, c, d: max(max(a, b), max(c, d)) and (a + b) + (c + d).
float hmax_ps_sse3(__m128 v);
float hsum_ps_sse3(__m128 v);

}  // namespace kivo

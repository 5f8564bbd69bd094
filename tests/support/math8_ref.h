// Scalar references for the eight-lane exponential, logarithm, sine and
// cosine of layers/math8.h: the same steps in the same order, one float at
// a time, with the vector instructions' rules for NaN and conversions, so
// a lane of the vector routine equals the reference bit for bit (any NaN
// matches any NaN, except log's all-ones pattern) under the same MXCSR.
#pragma once

#include <vector>

namespace kivo_test {

float RefExp8(float x);
float RefLog8(float x);
float RefSin8(float x);
float RefCos8(float x);

// Whether a routine's `actual` matches the reference's `expected`: bit for
// bit, except that any NaN matches any NaN (the references do not follow
// NaN payloads and signs) unless `expected` is log's all-ones pattern, which
// must be produced exactly.
bool MatchesRef(float expected, float actual);

// The values at every boundary of their steps (zeros, subnormals, the
// clamps, sqrt(1/2), octant boundaries, infinities and NaNs), each with its
// neighbours.
std::vector<float> Math8SpecialValues();

}  // namespace kivo_test

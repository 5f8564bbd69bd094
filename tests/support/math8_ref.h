// Scalar references for the eight-lane exponential, logarithm, sine and
// cosine of layers/math8.h: the same steps in the same order, one float at
// a time, with the vector instructions' rules for NaN and conversions, so
// a lane of the vector routine equals the reference bit for bit (any NaN
// matches any NaN, except log's all-ones pattern) under the same MXCSR.
#pragma once

namespace kivo_test {

float RefExp8(float x);
float RefLog8(float x);
float RefSin8(float x);
float RefCos8(float x);

}  // namespace kivo_test

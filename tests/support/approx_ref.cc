/*
 * Runs the SSE approximate instructions on the low lane of a vector and reads that lane back.
 */
#include "tests/support/approx_ref.h"

#include <xmmintrin.h>

namespace kivo_test {

float RefRcp(float x) {
  return _mm_cvtss_f32(_mm_rcp_ss(_mm_set_ss(x)));
}

float RefRcpRefined(float x) {
  const float r0 = RefRcp(x);
  const float t = r0 * (r0 * x);
  return 2.0f * r0 - t;
}

float RefRsqrt(float x) {
  return _mm_cvtss_f32(_mm_rsqrt_ss(_mm_set_ss(x)));
}

}  // namespace kivo_test

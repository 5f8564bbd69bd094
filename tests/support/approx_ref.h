// Scalar forms of the processor's approximate reciprocal and reciprocal
// square root, as the eight-lane bodies use them: the same instruction on
// one float (RCPSS gives each lane of VRCPPS, RSQRTSS each lane of
// VRSQRTPS), so a reference built on these matches the vector code bit for
// bit on the machine that runs both.
#pragma once

namespace kivo_test {

// The approximate reciprocal of x (about 12 bits).
float RefRcp(float x);
// One Newton-Raphson step on it: 2 r0 - r0 (r0 x), each product rounded.
float RefRcpRefined(float x);
// The approximate reciprocal square root of x (about 12 bits).
float RefRsqrt(float x);

}  // namespace kivo_test

// Scalar reference of layerNorm on one row: its steps in its order (eight
// lane sums folded in lane order, the tail after them, the refined rsqrt),
// so a kernel or layer result can be compared bit for bit.
#pragma once

#include <vector>

namespace kivo_test {

// gamma and beta: arrays of x.size() floats, used only when both are given.
std::vector<float> RefLayerNorm(const std::vector<float>& x, const float* gamma, const float* beta,
                                float eps);

}  // namespace kivo_test

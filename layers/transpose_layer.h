// TransposeLayer ("transpose"): the three item dims permuted.
#pragma once

#include <cstdint>

#include "runtime/layer.h"

namespace kivo {

class TransposeLayer : public Layer {
 public:
  ~TransposeLayer() override = default;

  bool ParseParams(ConfigParser& record) override;
  bool Forward(const Tensor& input, Tensor& output, const LayerOption& opt) override;
  bool InitMaxOutput(const Tensor& input, Tensor& output, const LayerOption& opt) override;

  // The code of "axes": 0 (0 1 2, a view), 1 (0 2 1), 2 (1 0 2), 3 (1 2 0),
  // 4 (2 0 1), 5 (2 1 0).
  int32_t perm_mode = 0;
};

// Writes each item [A, B, C] of `in` ([N, A, B, C]) permuted by `mode` (the
// codes of TransposeLayer::perm_mode) into `out`, row-major in its own
// dims. T is the unit of one element (uint8_t, uint16_t or uint32_t);
// modes 0 and above 5 write nothing; returns 0.
template <typename T>
int DoForward(const Tensor& in, Tensor& out, int mode);

}  // namespace kivo

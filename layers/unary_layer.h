// UnaryLayer: "unary_op", one of twenty element-wise functions, named by the
// record's subtype, over a float32 tensor of any shape.
#pragma once

#include <string>

#include "runtime/layer.h"

namespace kivo {

// One function over a whole tensor as one run of elements: element i of
// `out` from element i of `in`. Always 0.
using UnaryFunc = int (*)(const Tensor& in, Tensor& out);

class UnaryLayer : public Layer {
 public:
  ~UnaryLayer() override = default;

  bool ParseParams(ConfigParser& record) override;
  bool Forward(const Tensor& input, Tensor& output, const LayerOption& opt) override;
  bool InitMaxOutput(const Tensor& input, Tensor& output, const LayerOption& opt) override;

  // Selects the function of `name`; false, with op_fn unchanged, for a name
  // outside the table.
  bool SetUnaryFunction(const std::string& name);

  // Null while the subtype names no function: every run then fails.
  UnaryFunc op_fn = nullptr;
};

}  // namespace kivo

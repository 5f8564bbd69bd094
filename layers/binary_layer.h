// BinaryLayer ("binary_op"): two float32 tensors of rank 4 combined element
// by element, a dimension of 1 in either broadcast against the other; the
// subtype picks one of twenty operations, each its own binary_op
// instantiation.
#pragma once

#include <string>
#include <vector>

#include "runtime/layer.h"

namespace kivo {

// The operation types binary_op is instantiated with (defined, with their
// eight-lane bodies and scalar tails, in binary_layer.cc).
struct binary_op_add;
struct binary_op_sub;
struct binary_op_rsub;
struct binary_op_mul;
struct binary_op_div;
struct binary_op_rdiv;
struct binary_op_fdiv;
struct binary_op_mod;
struct binary_op_pow;
struct binary_op_max;
struct binary_op_min;
struct binary_op_squarediff;
struct binary_op_less;
struct binary_op_equal;
struct binary_op_notequal;
struct binary_op_greater;
struct binary_op_lessequal;
struct binary_op_greaterequal;
struct binary_op_and;
struct binary_op_or;

// out = a op b over the broadcast of two rank-4 float32 tensors into the
// block `out` already holds. -3 (nothing written) when the element types of
// a and b differ, else 0. Rank, dimension pairs and the output's capacity
// are the caller's to check (BinaryLayer::Forward does); opt is not read.
template <typename Op>
int binary_op(const Tensor& a, const Tensor& b, Tensor& out, const LayerOption& opt);

using BinaryOpFn = int (*)(const Tensor& a, const Tensor& b, Tensor& out, const LayerOption& opt);

class BinaryLayer : public Layer {
 public:
  ~BinaryLayer() override = default;

  bool ParseParams(ConfigParser& record) override;
  bool Forward(std::vector<Tensor*>& inputs, std::vector<Tensor*>& outputs,
               const LayerOption& opt) override;
  bool InitMaxOutput(std::vector<Tensor*>& inputs, std::vector<Tensor*>& outputs,
                     const LayerOption& opt) override;

  // The kernel of the subtype; null until ParseParams accepts one.
  BinaryOpFn op_fn = nullptr;
};

// The kernel of a subtype name (exact match), or null.
BinaryOpFn BinaryOpByName(const std::string& subtype);

}  // namespace kivo

// MultinomialLayer ("multinomial"): S category indices per row of K logits,
// drawn from the row's softmax with the layer class's thread-local
// generator.
#pragma once

#include <cstdint>

#include "runtime/layer.h"

namespace kivo {

class MultinomialLayer : public Layer {
 public:
  ~MultinomialLayer() override = default;

  bool ParseParams(ConfigParser& record) override;
  bool Forward(const Tensor& input, Tensor& output, const LayerOption& opt) override;
  bool InitMaxOutput(const Tensor& input, Tensor& output, const LayerOption& opt) override;

 private:
  // The probabilities of B rows of K: one float32 scratch tensor.
  ScratchList Scratch(int32_t B, int32_t K) const;
  // S, from the declared output [-1, S].
  int32_t Samples() const { return output_shapes.empty() ? 0 : output_shapes[0].dims[1]; }
};

// The index drawn for u from running sums cdf[0 .. K - 1]: the first j with
// u < cdf[j] (a NaN entry never qualifies), or K - 1 when there is none.
int32_t MultinomialIndex(const float* cdf, int32_t K, float u);

}  // namespace kivo

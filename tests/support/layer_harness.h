// One layer record run through the real registry and graph: a model of N
// "data" inputs x0..x(N-1) feeding a layer "L" whose outputs are the model's
// outputs, run through every Predict form twice on one instance and
// compared with a reference written in the test.
//
//   LayerHarness("relu alpha(0.2)").Input({3, 4}).Batch(2)
//       .Check("bound", [](const Values& in) { return Values{...}; });
//
// The case tables that drive it name each case from its record
// (CaseName), so a name cannot drift from what the case runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/cnnforward.h"
#include "runtime/tensor.h"

namespace kivo_test {

// values[k]: every element of input (or output) k over the whole batch.
using Values = std::vector<std::vector<float>>;
using Reference = std::function<Values(const Values& inputs)>;
// Tensor form: reference outputs as tensors (shape, type and bytes count).
using TensorReference =
    std::function<std::vector<kivo::Tensor>(const std::vector<kivo::Tensor>& inputs)>;

class LayerHarness {
 public:
  // `record`: the layer's type and keys; the harness adds id, name and the
  // in and out groups.
  explicit LayerHarness(std::string record);
  ~LayerHarness();
  LayerHarness(const LayerHarness&) = delete;
  LayerHarness& operator=(const LayerHarness&) = delete;

  // Adds a "data" input declaring `item` (its "input" key; the model needs
  // at least one input, which the layer may ignore); its elements are
  // seeded uniform values in [lo, hi) unless given with InputValues.
  LayerHarness& Input(std::vector<int> item, float lo = -1.0f, float hi = 1.0f);
  // The whole batch's values of input k.
  LayerHarness& InputValues(size_t k, std::vector<float> values);
  LayerHarness& Outputs(int n);
  LayerHarness& Batch(int batch);
  LayerHarness& MaxBatch(int max_batch);
  LayerHarness& Seed(uint32_t seed);
  // 0 (the default): bit for bit (NaN matches any NaN). Otherwise
  // |actual - expected| <= tol * (1 + |expected|).
  LayerHarness& Tolerance(double tol);
  // Weights bound in layer order from an array the harness keeps.
  LayerHarness& Weights(std::vector<float> weights);
  // A "HEADER" (or bare) weights buffer, read by LoadModelWeightsBuf.
  LayerHarness& WeightsBuffer(std::string bytes);

  // The description text of the model.
  std::string Text() const;
  // Loads and binds the model once; false (with a gtest failure) when the
  // description or the weights are refused.
  bool Load();
  kivo::CNNForward& model();
  const Values& inputs() const { return values_; }

  // Runs the flat, per-sample and tensor forms of Predict twice each and
  // compares every output with `reference(inputs)`; each second run must
  // give the first run's bits.
  void Check(const std::string& what, const Reference& reference);
  // The tensor form only, on the given tensors (any element types), twice;
  // every output must equal its reference tensor in shape, type and bytes.
  void CheckTensors(const std::string& what, const std::vector<kivo::Tensor>& inputs,
                    const TensorReference& reference);

 private:
  void MakeValues();
  void Compare(const std::string& what, const Values& want, const Values& got) const;

  std::string record_;
  std::vector<std::vector<int>> items_;
  std::vector<std::pair<float, float>> ranges_;
  Values values_;
  std::vector<bool> given_;
  int outputs_ = 1;
  int batch_ = 1;
  int max_batch_ = 0;
  uint32_t seed_ = 1;
  double tol_ = 0;
  std::vector<float> weights_;
  std::string buffer_;
  bool has_weights_ = false, has_buffer_ = false;
  std::unique_ptr<kivo::CNNForward> model_;
};

// A reference of one output from a per-item function of input 0: output
// item b is item(pointer to input 0's item b, `in_item` floats apart).
Reference PerItem(int batch, size_t in_item,
                  std::function<std::vector<float>(const float* item)> item);

// Checks "bound", then changes the layer's private copy of its weights by
// `edit` (`w` alike: it must hold the layer's weights in full), commits
// it, and checks "committed" with the same reference over the new `w`.
void CheckBoundAndCommitted(LayerHarness& h, std::vector<float>& w, float (*edit)(float),
                            const Reference& reference);

// A gtest name for a record: the type, then each key abbreviated with its
// values ("conv input(3 8 8) stride(2 2) bias(true)" gives
// "conv_i3x8x8_s2x2_bias"); anything else becomes "_".
std::string CaseName(const std::string& record);

// Elements of one item of `dims`.
int64_t ItemCount(const std::vector<int>& dims);

}  // namespace kivo_test

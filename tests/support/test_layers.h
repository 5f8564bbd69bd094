// Small layer types for exercising the graph, registered only inside tests:
//   "t_copy"   single-tensor: output = input + 1 (float32), declared shape "input"
//   "t_sum"    list form: output = sum of all inputs (float32), "output" declared
//   "t_split"  list form: two outputs, [-1, 2] then [-1, 3], from one input of 5
//   "t_fail"   single-tensor whose Forward fails after writing "why" into err
//   "t_scratch" single-tensor that plans and takes a scratch tensor per run
//   "t_weights" list form with "kernel" floats of weights; output = weights
#pragma once

namespace kivo_test {

// Adds the test types to the registry while alive.
class ScopedTestLayers {
 public:
  ScopedTestLayers();
  ~ScopedTestLayers();
};

}  // namespace kivo_test

// Helpers for tests that drive whole models: weights files and buffers in the
// "HEADER" form, record text, committed weight copies, zeroed input tensors,
// temporary files and allocation counting.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "runtime/cnnforward.h"
#include "runtime/tensor.h"

namespace kivo_test {

// A "HEADER" weights source from (name, values) records.
std::string HeaderWeights(const std::vector<std::pair<std::string, std::vector<float>>>& records);
// Raw bytes of a float array (the bare form).
std::string BareWeights(const std::vector<float>& values);

// Values separated by single spaces, as a record's list keys take them.
std::string Join(const std::vector<int>& values);

// Changes the private copy of `layer`'s weights by `edit`, `w` alike (it
// must hold the layer's weights, in full), and commits the copy.
void EditAndCommit(kivo::CNNForward& model, const char* layer, std::vector<float>& w,
                   float (*edit)(float));

// The tensor form of Predict on copies of `inputs` (the model may reshape
// the tensors it is given; the copies share the caller's blocks).
bool PredictTensors(kivo::CNNForward& model, const std::vector<std::string>& names,
                    std::vector<kivo::Tensor> inputs, const std::vector<std::string>& output_names,
                    std::vector<kivo::Tensor>& outputs, std::string& err);

// A tensor of `dims` and type, its values zero.
kivo::Tensor ZeroTensor(const std::vector<int32_t>& dims, kivo::DataType type);

// A file under the test's temporary folder, removed when the object dies.
class TempFile {
 public:
  explicit TempFile(const std::string& contents, const std::string& suffix = "");
  ~TempFile();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Counts mm_malloc calls while alive (the hook passes them on).
class MallocCounter {
 public:
  MallocCounter();
  ~MallocCounter();
  uint64_t count() const;
  void reset();
};

// Makes every mm_malloc call from the n-th on (0-based) fail while alive.
class MallocFailer {
 public:
  explicit MallocFailer(uint64_t fail_from);
  ~MallocFailer();
};

}  // namespace kivo_test

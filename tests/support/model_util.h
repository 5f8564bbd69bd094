// Helpers for tests that drive whole models: weights files and buffers in the
// "HEADER" form, temporary files and allocation counting.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kivo_test {

// A "HEADER" weights source from (name, values) records.
std::string HeaderWeights(const std::vector<std::pair<std::string, std::vector<float>>>& records);
// Raw bytes of a float array (the bare form).
std::string BareWeights(const std::vector<float>& values);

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

/*
 * Builds weights bytes, record text, tensors and files for model tests, and watches or breaks the
 * library's allocations. MallocCounter and MallocFailer share one hook slot and one call counter,
 * so only one of them may be alive at a time: a second would restart the count, and its destructor
 * would remove the hook for both.
 */
#include "tests/support/model_util.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "runtime/common.h"

namespace kivo_test {
namespace {

std::atomic<uint64_t> malloc_calls{0};
std::atomic<uint64_t> fail_from_call{UINT64_MAX};

void* CountingHook(uint64_t size, uint64_t alignment) {
  // fetch_add gives each call its own 0-based number, even across threads. With a limit of 2,
  // calls 0 and 1 pass and call 2 onward gets null. Failed calls are counted too.
  const uint64_t n = malloc_calls.fetch_add(1);
  if (n >= fail_from_call.load()) return nullptr;
  return kivo::internal::SystemAlignedAlloc(size, alignment);
}

void AppendInt(std::string& s, int32_t v) {
  s.append(reinterpret_cast<const char*>(&v), 4);
}

}  // namespace

std::string HeaderWeights(const std::vector<std::pair<std::string, std::vector<float>>>& records) {
  std::string s = "HEADER";
  for (const auto& r : records) {
    // Each record is name length, name without terminator, float count, floats, with both integers
    // as 4 raw bytes. A record named "a" with two values takes 4 + 1 + 4 + 8 = 17 bytes after the
    // 6 of the tag.
    AppendInt(s, static_cast<int32_t>(r.first.size()));
    s += r.first;
    AppendInt(s, static_cast<int32_t>(r.second.size()));
    s.append(reinterpret_cast<const char*>(r.second.data()), r.second.size() * 4);
  }
  return s;
}

std::string BareWeights(const std::vector<float>& values) {
  return std::string(reinterpret_cast<const char*>(values.data()), values.size() * 4);
}

std::string Join(const std::vector<int>& values) {
  std::string s;
  for (int x : values) s += (s.empty() ? "" : " ") + std::to_string(x);
  return s;
}

void EditAndCommit(kivo::CNNForward& model, const char* layer, std::vector<float>& w,
                   float (*edit)(float)) {
  int32_t size = 0;
  float* copy = model.GetLayerDynamicWeights(layer, &size);
  ASSERT_NE(copy, nullptr) << layer;
  // Must come before the loop, which indexes w by the layer's size. A failed ASSERT leaves only
  // this function; the caller carries on.
  ASSERT_EQ(size, static_cast<int64_t>(w.size())) << layer;
  // Both sides take the edit of w's old value, not of the copy's, so w has to match the layer
  // beforehand.
  for (int32_t i = 0; i < size; ++i) copy[i] = w[i] = edit(w[i]);
  ASSERT_TRUE(model.CommitLayerWeights(layer)) << layer;
}

bool PredictTensors(kivo::CNNForward& model, const std::vector<std::string>& names,
                    std::vector<kivo::Tensor> inputs, const std::vector<std::string>& output_names,
                    std::vector<kivo::Tensor>& outputs, std::string& err) {
  return model.Predict(names, inputs, output_names, outputs, err);
}

kivo::Tensor ZeroTensor(const std::vector<int32_t>& dims, kivo::DataType type) {
  kivo::Tensor t;
  EXPECT_TRUE(t.Create(kivo::MakeShape(dims), type, nullptr));
  std::memset(t.data, 0, t.numel() * t.element_size());
  return t;
}

TempFile::TempFile(const std::string& contents, const std::string& suffix) {
  static std::atomic<int> counter{0};
  const char* dir = std::getenv("TMPDIR");
  // The process id separates test programs running at once, the counter separates files within
  // one. The stream closes when the constructor returns, so the contents are written out before
  // path() can be used.
  path_ = std::string(dir ? dir : "/tmp") + "/kivo_test_" + std::to_string(getpid()) + "_" +
          std::to_string(counter++) + suffix;
  std::ofstream f(path_, std::ios::binary);
  f.write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

TempFile::~TempFile() {
  std::remove(path_.c_str());
}

MallocCounter::MallocCounter() {
  malloc_calls = 0;
  kivo::internal::SetMallocHook(CountingHook);
}
MallocCounter::~MallocCounter() {
  kivo::internal::SetMallocHook(nullptr);
}
uint64_t MallocCounter::count() const {
  return malloc_calls.load();
}
void MallocCounter::reset() {
  malloc_calls = 0;
}

MallocFailer::MallocFailer(uint64_t fail_from) {
  malloc_calls = 0;
  // Limit and counter are set before the hook goes in, so the first hooked call already sees them.
  fail_from_call = fail_from;
  kivo::internal::SetMallocHook(CountingHook);
}
MallocFailer::~MallocFailer() {
  kivo::internal::SetMallocHook(nullptr);
  // Restored so that a later MallocCounter, which does not touch the limit, lets its calls
  // through.
  fail_from_call = UINT64_MAX;
}

}  // namespace kivo_test

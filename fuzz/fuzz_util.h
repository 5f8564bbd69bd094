// Shared pieces of the fuzz targets: splitting an input into a description
// and a tail, values drawn from bytes, weights arrays of exactly the size a
// loaded description asks for, and the query and prediction calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "runtime/cnnforward.h"

namespace kivo_fuzz {

// Caps that keep one run fast, far above what any seed needs. Descriptions
// beyond them still load and plan; only their weights or inputs are not made.
constexpr uint64_t kMaxWeightFloats = uint64_t{1} << 20;
constexpr uint64_t kMaxInputFloats = uint64_t{1} << 18;
// A bound on one run's work: the sum over the layers of output floats times
// (1 + weights), times the batch. A legal record can ask for hours (a padding
// of thousands); such models load and plan, but are not run.
constexpr uint64_t kMaxWork = uint64_t{1} << 24;

// An input is a description, optionally followed by this line, a control
// byte and a tail of raw bytes (a weights source, shapes and values).
extern const char kTailMark[];

struct Input {
  std::string text;
  uint8_t control = 0;  // without one: the sum of the description's bytes
  std::string tail;
};
Input SplitInput(const uint8_t* data, size_t size);

// Cycles through its bytes (a fixed pattern when there are none). A value
// is one byte mapped to a small multiple of 1/8 or, for the top bytes, to a
// special: NaN, the infinities, -0, the extremes and a denormal.
class ByteStream {
 public:
  explicit ByteStream(std::string bytes) : bytes_(std::move(bytes)) {}
  uint8_t Byte();
  float Value();
  void Fill(float* p, uint64_t n);

 private:
  std::string bytes_;
  size_t pos_ = 0;
};

// The values of an input: its tail, or its description when it has none.
ByteStream Values(const Input& in);

// The control byte sets the planned batch (1 to 4) and the kernel tier
// (mostly the processor's own, else sse or none, forced for the object's
// lifetime).
class RunSettings {
 public:
  explicit RunSettings(const Input& in);
  ~RunSettings();
  RunSettings(const RunSettings&) = delete;
  RunSettings& operator=(const RunSettings&) = delete;
  uint64_t max_batch() const { return max_batch_; }

 private:
  uint64_t max_batch_;
};

// What a loaded description asks for, through the public queries: the
// floats bound in layer order, and a by-name layout (one region per weight
// name, laid out back to front so that it differs from layer order).
struct WeightLayout {
  uint64_t in_order = 0;
  std::map<std::string, uint64_t> offsets;
  std::map<std::string, uint64_t> sizes;
  uint64_t by_name = 0;
};
// False when layer names repeat (the queries only see the last layer of a
// name) or a total passes kMaxWeightFloats.
bool LayoutWeights(kivo::CNNForward& model, const std::string& text, WeightLayout* layout);

// A "HEADER" weights source holding the by-name layout's records.
std::string HeaderSource(const WeightLayout& layout, ByteStream& values);

// Every query of the public class, on whatever the model holds.
void Query(kivo::CNNForward& model);

// Reads every byte of a tensor's elements (ASan checks the block).
void Touch(const kivo::Tensor& t);
// A tensor's elements as bytes.
std::string Bytes(const kivo::Tensor& t);

// Whether the model holds no layer whose results change from run to run.
bool Deterministic(kivo::CNNForward& model);

// Each Predict form at batch 1 and at max_batch with inputs from `values`
// (the forms' outputs must agree bit for bit on a deterministic model), then an edit of every modifiable weights copy, a commit of every layer
// and one more run.
void Exercise(kivo::CNNForward& model, uint64_t max_batch, ByteStream& values);

}  // namespace kivo_fuzz

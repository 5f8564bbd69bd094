/*
 * Writes a small description in which data inputs x0, x1 and so on feed one layer L, loads it into
 * a CNNForward and compares its predictions with a reference function. The setters only store
 * settings; the first Load turns them into values, text and weights, so they belong before it.
 * Check runs the flat, per-sample and tensor forms of Predict on the same values, while
 * CheckTensors runs the tensor form on the caller's tensors and compares bytes. CaseName stands
 * apart and turns a layer record into a test name.
 */
#include "tests/support/layer_harness.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <map>

#include "tests/support/float_util.h"
#include "tests/support/model_util.h"

namespace kivo_test {

int64_t ItemCount(const std::vector<int>& dims) {
  int64_t n = 1;
  for (int d : dims) n *= d;
  return n;
}

LayerHarness::LayerHarness(std::string record) : record_(std::move(record)) {}
LayerHarness::~LayerHarness() = default;

// Input k is entry k of four parallel vectors, so each call must push to all of them. The order of
// calls fixes the names: the first input is x0.
LayerHarness& LayerHarness::Input(std::vector<int> item, float lo, float hi) {
  items_.push_back(std::move(item));
  ranges_.emplace_back(lo, hi);
  given_.push_back(false);
  values_.emplace_back();
  return *this;
}

// Input k must be declared first, since an unknown k is ignored. MakeValues keeps these values
// only if their count is the item's elements times the batch.
LayerHarness& LayerHarness::InputValues(size_t k, std::vector<float> values) {
  if (k < values_.size()) {
    values_[k] = std::move(values);
    given_[k] = true;
  }
  return *this;
}

LayerHarness& LayerHarness::Outputs(int n) {
  outputs_ = n;
  return *this;
}
LayerHarness& LayerHarness::Batch(int batch) {
  batch_ = batch;
  return *this;
}
LayerHarness& LayerHarness::MaxBatch(int max_batch) {
  max_batch_ = max_batch;
  return *this;
}
LayerHarness& LayerHarness::Seed(uint32_t seed) {
  seed_ = seed;
  return *this;
}
LayerHarness& LayerHarness::Tolerance(double tol) {
  tol_ = tol;
  return *this;
}
LayerHarness& LayerHarness::Weights(std::vector<float> weights) {
  weights_ = std::move(weights);
  has_weights_ = true;
  return *this;
}
LayerHarness& LayerHarness::WeightsBuffer(std::string bytes) {
  buffer_ = std::move(bytes);
  has_buffer_ = true;
  return *this;
}

// The data lines take indices 0 to n - 1 and L takes n, after the inputs it reads. L reads each
// input whole through a flat range up to its last index: an item {2, 3} has 6 elements and gives
// x0:0:5.
std::string LayerHarness::Text() const {
  std::string text, in;
  for (size_t k = 0; k < items_.size(); ++k) {
    const std::string x = "x" + std::to_string(k);
    text += std::to_string(k) + " " + x + " in(" + x + ") out(" + x + ") data";
    if (!items_[k].empty()) text += " input(" + Join(items_[k]) + ")";
    text += "\n";
    in += (in.empty() ? "" : ";") + x + ":0:" + std::to_string(ItemCount(items_[k]) - 1);
  }
  text += std::to_string(items_.size()) + " L in(" + in + ") out(end) " + record_ + "\n";
  return text;
}

void LayerHarness::MakeValues() {
  for (size_t k = 0; k < items_.size(); ++k) {
    const size_t n = static_cast<size_t>(ItemCount(items_[k])) * batch_;
    // Each input draws from its own seed, 7919 apart, so that inputs of one shape and range do not
    // hold equal values.
    if (!given_[k] || values_[k].size() != n)
      values_[k] = Random(n, seed_ + 7919 * static_cast<uint32_t>(k), ranges_[k].first,
                          ranges_[k].second);
  }
}

bool LayerHarness::Load() {
  // The model is built once and reused, so a later Check runs on weights that were committed in
  // between.
  if (model_) return true;
  MakeValues();
  model_ = std::make_unique<kivo::CNNForward>(1, max_batch_ > 0 ? max_batch_ : batch_);
  const std::string text = Text();
  bool ok = model_->LoadModelStructureBuf(text);
  EXPECT_TRUE(ok) << "description refused:\n" << text;
  // A weights buffer wins over a weight vector when both were set. With neither, SetModelWeights
  // still runs, with a null pointer.
  if (ok && has_buffer_) {
    ok = model_->LoadModelWeightsBuf(buffer_.data(), buffer_.size());
  } else if (ok) {
    ok = model_->SetModelWeights(has_weights_ ? weights_.data() : nullptr, nullptr);
  }
  EXPECT_TRUE(ok) << "weights or planning refused:\n" << text;
  return ok;
}

kivo::CNNForward& LayerHarness::model() {
  Load();
  return *model_;
}

void LayerHarness::Compare(const std::string& what, const Values& want, const Values& got) const {
  ASSERT_EQ(got.size(), want.size()) << what << ": output count";
  for (size_t o = 0; o < want.size(); ++o) {
    ASSERT_EQ(got[o].size(), want[o].size()) << what << ": elements of output " << o;
    const size_t item = want[o].size() / (batch_ > 0 ? batch_ : 1);
    for (size_t i = 0; i < want[o].size(); ++i) {
      const float g = got[o][i], w = want[o][i];
      // A tolerance of 0 asks for equal bits, or two NaNs. Otherwise the allowed error grows with
      // the wanted value: a tolerance of 0.001 allows 0.001 at 0 and 0.01 at 9. NaN needs its own
      // case because a difference with NaN fails every <= test.
      const bool ok = tol_ == 0 ? SameFloat(g, w)
                                : (std::isnan(w) ? std::isnan(g)
                                                 : std::fabs(g - w) <= tol_ * (1 + std::fabs(w)));
      ASSERT_TRUE(ok) << what << ": output " << o << " item " << (item ? i / item : 0)
                      << " index " << (item ? i % item : i) << " expected " << w << " actual "
                      << g;
    }
  }
}

namespace {

std::vector<std::string> OutputNames(int n) {
  std::vector<std::string> names;
  for (int o = 0; o < n; ++o) names.push_back("L:" + std::to_string(o));
  return names;
}

// Stricter than Compare, as NaN payloads must match too: equal inputs through one model must
// repeat exactly, whatever the tolerance.
void ExpectSameBits(const std::string& what, const Values& a, const Values& b) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (size_t o = 0; o < a.size(); ++o) {
    ASSERT_EQ(a[o].size(), b[o].size()) << what;
    for (size_t i = 0; i < a[o].size(); ++i)
      ASSERT_TRUE(SameBits(a[o][i], b[o][i]))
          << what << ": the second run differs at output " << o << " index " << i << ": "
          << a[o][i] << " then " << b[o][i];
  }
}

}  // namespace

// Calls the reference once, then runs each of the three forms twice. Results are compared with the
// reference under the tolerance and with the first flat run bit for bit, so state left by a run,
// or a difference between forms, shows even where the tolerance would hide it.
void LayerHarness::Check(const std::string& what, const Reference& reference) {
  if (!Load()) return;
  const Values want = reference(values_);
  std::vector<std::string> names;
  for (size_t k = 0; k < items_.size(); ++k) names.push_back("x" + std::to_string(k));
  const std::vector<std::string> out_names = OutputNames(outputs_);
  std::string err;

  Values first;
  for (int run = 0; run < 2; ++run) {
    const std::string form = what + " [flat, run " + std::to_string(run + 1) + "]";
    Values got;
    ASSERT_TRUE(model_->Predict(values_, names, out_names, got, batch_, &err)) << form << ": "
                                                                               << err;
    // An ASSERT inside a helper only leaves the helper; this wrapper makes Check stop as well.
    ASSERT_NO_FATAL_FAILURE(Compare(form, want, got));
    if (run == 0) first = got;
    else ASSERT_NO_FATAL_FAILURE(ExpectSameBits(form, first, got));
  }

  for (int run = 0; run < 2; ++run) {
    const std::string form = what + " [per-sample, run " + std::to_string(run + 1) + "]";
    std::vector<std::vector<std::vector<float>>> samples(batch_), got_samples;
    for (int b = 0; b < batch_; ++b)
      for (size_t k = 0; k < items_.size(); ++k) {
        const size_t n = static_cast<size_t>(ItemCount(items_[k]));
        // Cuts sample b out of the flat input: with 3 elements per item, sample 1 takes values 3
        // to 5.
        samples[b].emplace_back(values_[k].begin() + b * n, values_[k].begin() + (b + 1) * n);
      }
    ASSERT_TRUE(model_->Predict(samples, names, out_names, got_samples, &err)) << form << ": "
                                                                               << err;
    ASSERT_EQ(got_samples.size(), static_cast<size_t>(batch_)) << form;
    // Results come back as [sample][output]; joining the samples in batch order gives the flat
    // layout that Compare expects.
    Values got(outputs_);
    for (int b = 0; b < batch_; ++b) {
      ASSERT_EQ(got_samples[b].size(), static_cast<size_t>(outputs_)) << form;
      for (int o = 0; o < outputs_; ++o)
        got[o].insert(got[o].end(), got_samples[b][o].begin(), got_samples[b][o].end());
    }
    ASSERT_NO_FATAL_FAILURE(Compare(form, want, got));
    ASSERT_NO_FATAL_FAILURE(ExpectSameBits(form, first, got));
  }

  for (int run = 0; run < 2; ++run) {
    const std::string form = what + " [tensor, run " + std::to_string(run + 1) + "]";
    std::vector<kivo::Tensor> ins(items_.size()), outs;
    for (size_t k = 0; k < items_.size(); ++k) {
      std::vector<int32_t> dims = {batch_};
      dims.insert(dims.end(), items_[k].begin(), items_[k].end());
      ASSERT_TRUE(ins[k].Create(kivo::MakeShape(dims), kivo::kDataTypeFloat32, nullptr)) << form;
      if (!values_[k].empty())
        std::memcpy(ins[k].data, values_[k].data(), values_[k].size() * sizeof(float));
    }
    ASSERT_TRUE(model_->Predict(names, ins, out_names, outs, err)) << form << ": " << err;
    ASSERT_EQ(outs.size(), static_cast<size_t>(outputs_)) << form;
    Values got(outputs_);
    for (int o = 0; o < outputs_; ++o) {
      ASSERT_EQ(outs[o].dtype, kivo::kDataTypeFloat32) << form << ": output " << o;
      got[o].assign(outs[o].ptr<float>(), outs[o].ptr<float>() + outs[o].numel());
    }
    ASSERT_NO_FATAL_FAILURE(Compare(form, want, got));
    ASSERT_NO_FATAL_FAILURE(ExpectSameBits(form, first, got));
  }
}

void LayerHarness::CheckTensors(const std::string& what, const std::vector<kivo::Tensor>& inputs,
                                const TensorReference& reference) {
  if (!Load()) return;
  // The reference decides how many outputs are asked for; the count set by Outputs plays no part
  // here.
  const std::vector<kivo::Tensor> want = reference(inputs);
  std::vector<std::string> names;
  for (size_t k = 0; k < inputs.size(); ++k) names.push_back("x" + std::to_string(k));
  std::string err;
  for (int run = 0; run < 2; ++run) {
    const std::string form = what + " [tensor, run " + std::to_string(run + 1) + "]";
    std::vector<kivo::Tensor> ins = inputs, outs;
    ASSERT_TRUE(model_->Predict(names, ins, OutputNames(static_cast<int>(want.size())), outs, err))
        << form << ": " << err;
    ASSERT_EQ(outs.size(), want.size()) << form;
    for (size_t o = 0; o < want.size(); ++o) {
      // Type and shape come first, because the byte loop takes its length from the wanted tensor
      // and reads that many bytes from both.
      ASSERT_EQ(outs[o].dtype, want[o].dtype) << form << ": type of output " << o;
      ASSERT_TRUE(kivo::ShapeEqual(outs[o].shape, want[o].shape))
          << form << ": shape of output " << o << " is " << kivo::to_string(outs[o].shape)
          << ", expected " << kivo::to_string(want[o].shape);
      const size_t bytes = static_cast<size_t>(want[o].numel()) * want[o].element_size();
      const auto* g = static_cast<const unsigned char*>(outs[o].data);
      const auto* w = static_cast<const unsigned char*>(want[o].data);
      for (size_t i = 0; i < bytes; ++i)
        ASSERT_EQ(g[i], w[i]) << form << ": output " << o << " byte " << i << " (element "
                              << i / want[o].element_size() << ")";
    }
  }
}

Reference PerItem(int batch, size_t in_item,
                  std::function<std::vector<float>(const float* item)> item) {
  // The captures are copies because the returned function outlives this call. It reads only the
  // first input and yields one output, the items' results in batch order.
  return [batch, in_item, item](const Values& in) {
    Values out(1);
    for (int b = 0; b < batch; ++b) {
      const std::vector<float> y = item(in[0].data() + static_cast<size_t>(b) * in_item);
      out[0].insert(out[0].end(), y.begin(), y.end());
    }
    return out;
  };
}

// The first Check loads the model; the second finds it loaded and so runs on the committed
// weights. One reference serves both, so it must read the weights when called, as a copy taken
// earlier would still give the old results.
void CheckBoundAndCommitted(LayerHarness& h, std::vector<float>& w, float (*edit)(float),
                            const Reference& reference) {
  ASSERT_NO_FATAL_FAILURE(h.Check("bound", reference));
  ASSERT_NO_FATAL_FAILURE(EditAndCommit(h.model(), "L", w, edit));
  h.Check("committed", reference);
}

namespace {

// Short forms of the keys that case names use most.
const std::map<std::string, std::string>& KeyAbbreviations() {
  // An empty short form drops the key, so activation(relu) gives just relu.
  static const std::map<std::string, std::string> m = {
      {"input", "i"},     {"output", "o"},    {"kernel", "k"},     {"stride", "s"},
      {"padding", "p"},   {"group", "g"},     {"activation", ""},  {"alpha", "a"},
      {"beta", "b"},      {"weight", "w"},    {"time_step", "t"},  {"share_layer", "sh"},
      {"quant", "q"},     {"axes", "ax"},     {"axis", "axis"},    {"subtype", ""},
      {"dtype", ""},      {"pooling_type", ""}, {"type", ""},      {"is_transpose", "tr"},
  };
  return m;
}

// Test names may hold only letters, digits and underscores, so -0.5 becomes m0p5 and a run of
// other characters becomes one underscore. Records that differ only in such separators get the
// same name.
void AppendClean(std::string& out, const std::string& text) {
  for (char ch : text) {
    if (std::isalnum(static_cast<unsigned char>(ch))) {
      out += ch;
    } else if (ch == ' ') {
      out += 'x';
    } else if (ch == '-') {
      out += 'm';
    } else if (ch == '.') {
      out += 'p';
    } else if (!out.empty() && out.back() != '_') {
      out += '_';
    }
  }
}

}  // namespace

// Joins the cleaned parts with underscores: "conv kernel(3,3) alpha(-0.5) is_transpose(true)"
// gives conv_k3_3_am0p5_is_transpose.
std::string CaseName(const std::string& record) {
  std::string name;
  size_t i = 0;
  while (i < record.size()) {
    while (i < record.size() && record[i] == ' ') ++i;
    const size_t open = record.find('(', i), space = record.find(' ', i);
    // A space before the next parenthesis, or no parenthesis at all, means that no key(value)
    // starts here.
    if (open == std::string::npos || (space != std::string::npos && space < open)) {
      // A bare word (the type).
      const size_t end = space == std::string::npos ? record.size() : space;
      if (!name.empty()) name += '_';
      AppendClean(name, record.substr(i, end - i));
      i = end;
      continue;
    }
    const size_t close = record.find(')', open);
    const std::string key = record.substr(i, open - i);
    const std::string value =
        record.substr(open + 1, (close == std::string::npos ? record.size() : close) - open - 1);
    i = close == std::string::npos ? record.size() : close + 1;
    if (!name.empty()) name += '_';
    auto it = KeyAbbreviations().find(key);
    const std::string k = it == KeyAbbreviations().end() ? key : it->second;
    if (value == "true") {
      AppendClean(name, key);
    } else {
      AppendClean(name, k);
      AppendClean(name, value);
    }
  }
  while (!name.empty() && name.back() == '_') name.pop_back();
  // A blank record leaves no characters, and a test name must not be empty.
  return name.empty() ? "empty" : name;
}

}  // namespace kivo_test

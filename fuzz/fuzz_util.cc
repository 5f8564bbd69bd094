// Shared pieces of the fuzz targets.
#include "fuzz/fuzz_util.h"

#include <cfloat>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>

#include "kernels/cpu_isa.h"
#include "runtime/config_parser.h"

namespace kivo_fuzz {

// Turns raw fuzz bytes into a description, a control byte and a stream of values, works out what
// weights a loaded description needs, and drives a model through its queries and Predict forms.
// SplitInput comes first; its result feeds both the value stream and the run settings.
// LayoutWeights needs a model that has already loaded the same text, and Exercise needs one with
// weights bound. One ByteStream is passed by reference through weights, inputs and edits, so the
// order of the draws decides which values each step gets. Disagreement between Predict forms
// aborts the process, which is how a fuzz run reports it.
const char kTailMark[] = "\n#tail\n";

// The first mark wins; a later one is just part of the tail. For "a", the mark, byte 5 and "xy",
// mark is 1, the control index is 1 + 7 = 8, control is 5 and the tail is "xy".
Input SplitInput(const uint8_t* data, size_t size) {
  Input in;
  const std::string all(reinterpret_cast<const char*>(data), size);
  const size_t mark = all.find(kTailMark);
  if (mark == std::string::npos) {
    in.text = all;
    // The sum wraps modulo 256, so the signedness of char does not change it.
    for (char c : all) in.control = static_cast<uint8_t>(in.control + c);
  } else {
    in.text = all.substr(0, mark);
    // sizeof counts the terminating zero, hence the - 1.
    const size_t control = mark + sizeof(kTailMark) - 1;
    // An input that ends right after the mark keeps control 0 and an empty tail.
    if (control < all.size()) {
      in.control = static_cast<uint8_t>(all[control]);
      in.tail = all.substr(control + 1);
    }
  }
  return in;
}

// The position advances even with no bytes, so the fixed pattern still varies: 7, 36, 65 and so
// on, modulo 256.
uint8_t ByteStream::Byte() {
  const size_t i = pos_++;
  if (bytes_.empty()) return static_cast<uint8_t>(i * 29 + 7);
  return static_cast<uint8_t>(bytes_[i % bytes_.size()]);
}

float ByteStream::Value() {
  static const float kSpecial[] = {std::numeric_limits<float>::quiet_NaN(),
                                   std::numeric_limits<float>::infinity(),
                                   -std::numeric_limits<float>::infinity(),
                                   -0.0f,
                                   FLT_MAX,
                                   -FLT_MAX,
                                   FLT_MIN / 4,
                                   1e30f};
  const uint8_t b = Byte();
  // Bytes 248 to 255 index the eight specials. The rest map linearly: 0 gives -15.5, 124 gives 0
  // and 247 gives 15.375.
  if (b >= 248) return kSpecial[b - 248];
  return (static_cast<int>(b) - 124) / 8.0f;
}

void ByteStream::Fill(float* p, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) p[i] = Value();
}

namespace {

// ForceCpuIsa takes a pointer, so the settings live in static storage and outlast the constructor.
// All RunSettings objects share this one, so their lifetimes must not overlap.
kivo::CPU_ISA fuzz_isa;

}  // namespace

ByteStream Values(const Input& in) {
  return ByteStream(in.tail.empty() ? in.text : in.tail);
}

RunSettings::RunSettings(const Input& in) {
  // The low two bits pick the batch and the high four the tier. Control 0xD6 gives batch 3 and
  // tier 13, which turns on sse, avx and fma3; tier 15 turns those three off, and tiers below 12
  // force nothing.
  max_batch_ = 1 + in.control % 4;
  const int tier = in.control >> 4;
  if (tier < 12) return;
  fuzz_isa = kivo::CPU_ISA{};
  fuzz_isa.sse = fuzz_isa.avx = fuzz_isa.fma3 = tier < 15;
  kivo::internal::ForceCpuIsa(&fuzz_isa);
}

RunSettings::~RunSettings() {
  kivo::internal::ForceCpuIsa(nullptr);
}

namespace {

// The description's records in the order the graph reads them.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // Empty lines are dropped, so "a\n\nb" gives two records. At the end of the text, start becomes
  // size + 1 and the loop stops.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace

// Totals are added to what *layout already holds, so pass a fresh one. After a false return it may
// be partly filled and must not be used.
bool LayoutWeights(kivo::CNNForward& model, const std::string& text, WeightLayout* layout) {
  std::vector<std::string> names;
  model.GetLayerNameList(names, "");
  if (std::set<std::string>(names.begin(), names.end()).size() != names.size()) return false;
  const std::vector<std::string> lines = Lines(text);
  // Record i is paired with layer name i, so the counts must match; the name check in the loop
  // confirms each pair.
  if (lines.size() != names.size()) return false;

  std::vector<std::string> order;  // weight names by first use
  for (size_t i = 0; i < names.size(); ++i) {
    kivo::ConfigParser record;
    if (!record.Parse(lines[i]) || record.get_name() != names[i]) return false;
    int32_t size = 0;
    model.GetLayerRawWeights(names[i], &size);
    if (size <= 0) continue;
    const uint64_t n = static_cast<uint64_t>(size);
    // A shared weight counts once per layer here, but gets one region of its largest size by name.
    // Layers using w (10), v (4) and w (12) give in_order 26; back to front, v sits at 0 and w at
    // 4, and by_name is 16.
    layout->in_order += n;
    if (layout->in_order > kMaxWeightFloats) return false;
    const std::string weight = record.get_weight();
    auto it = layout->sizes.find(weight);
    if (it == layout->sizes.end()) {
      layout->sizes[weight] = n;
      order.push_back(weight);
    } else if (n > it->second) {
      it->second = n;
    }
  }
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    layout->offsets[*it] = layout->by_name;
    layout->by_name += layout->sizes[*it];
  }
  return layout->by_name <= kMaxWeightFloats;
}

std::string HeaderSource(const WeightLayout& layout, ByteStream& values) {
  std::string src = "HEADER";
  // Each record is name length, name, float count and floats, in the machine's byte order and
  // sorted by name. The counts fit int32_t because LayoutWeights caps the totals.
  for (const auto& e : layout.sizes) {
    const int32_t len = static_cast<int32_t>(e.first.size());
    const int32_t n = static_cast<int32_t>(e.second);
    src.append(reinterpret_cast<const char*>(&len), 4);
    src += e.first;
    src.append(reinterpret_cast<const char*>(&n), 4);
    for (int32_t i = 0; i < n; ++i) {
      const float v = values.Value();
      src.append(reinterpret_cast<const char*>(&v), 4);
    }
  }
  return src;
}

void Touch(const kivo::Tensor& t) {
  if (!t.data || t.numel() <= 0) return;
  const uint64_t bytes = static_cast<uint64_t>(t.numel()) * t.element_size();
  const unsigned char* p = static_cast<const unsigned char*>(t.data);
  unsigned sum = 0;
  for (uint64_t i = 0; i < bytes; ++i) sum += p[i];
  // The volatile store keeps the compiler from dropping the reads above.
  volatile unsigned sink = sum;
  (void)sink;
}

void Query(kivo::CNNForward& model) {
  std::vector<std::string> inputs, outputs, all;
  model.GetInputNameList(inputs);
  model.GetOutputNameList(outputs);
  model.GetLayerNameList(all, "");
  std::vector<std::pair<std::string, uint64_t>> pairs;
  for (const std::string& name : all) {
    const int64_t size = model.GetLayerSize(name);
    model.GetLayerMaxBatchSize(name);
    pairs.emplace_back(name, static_cast<uint64_t>(size));
    int32_t n = 0;
    const float* w = model.GetLayerRawWeights(name, &n);
    if (w && n > 0) {
      // Reading both ends checks that the reported count matches memory that can be read.
      volatile float sink = w[0] + w[n - 1];
      (void)sink;
    }
  }
  model.GetInputSize();
  model.GetOutputSize();
  std::string err;
  model.CheckModelInputSizeValid(pairs, &err);
  model.GetLayerSize("no such layer");
  model.GetLayerMaxBatchSize("no such layer");
}

bool Deterministic(kivo::CNNForward& model) {
  std::vector<std::string> names;
  for (const char* type : {"random", "dropout", "multinomial", "sample"})
    if (model.GetLayerNameList(names, type)) return false;
  return true;
}

std::string Bytes(const kivo::Tensor& t) {
  if (!t.data || t.numel() <= 0) return std::string();
  // The explicit length keeps zero bytes, so comparing two results is a bitwise comparison.
  return std::string(static_cast<const char*>(t.data),
                     static_cast<uint64_t>(t.numel()) * t.element_size());
}

namespace {

struct Feed {
  std::vector<std::string> names;
  std::vector<uint64_t> per;  // floats per sample
};

// max_batch must be at least 1, since the caps are divided by it. Dividing the cap avoids
// multiplying the totals: at batch 3, a sample may hold 262144 / 3 = 87381 floats.
bool MakeFeed(kivo::CNNForward& model, uint64_t max_batch, Feed* feed) {
  model.GetInputNameList(feed->names);
  uint64_t total = 0;
  for (const std::string& name : feed->names) {
    const uint64_t per = static_cast<uint64_t>(model.GetLayerSize(name));
    feed->per.push_back(per);
    total += per;
    if (total > kMaxInputFloats / max_batch) return false;
  }
  std::vector<std::string> all;
  model.GetLayerNameList(all, "");
  uint64_t work = 0;
  for (const std::string& name : all) {
    int32_t n = 0;
    model.GetLayerRawWeights(name, &n);
    // A layer without weights still costs its output size; 1000 outputs with 500 weights cost
    // 501000.
    work += static_cast<uint64_t>(model.GetLayerSize(name)) * (1 + static_cast<uint32_t>(n));
    if (work > kMaxWork / max_batch) return false;
  }
  return true;
}

// The three forms ran on the same inputs: their outputs must agree bit for
// bit (a difference means a layer read memory it had not written). `b` holds
// `a` whole or, split per sample, its first batch x (size / batch) floats.
void ExpectSame(const std::vector<float>& a, const void* b, size_t bytes, uint64_t batch,
                const std::string& what) {
  // Ten floats at batch 4 split into 2 per sample, so 8 floats are also an accepted length. memcmp
  // lets NaNs with equal bits match, but tells 0 from -0.
  const size_t want = a.size() / batch * batch * sizeof(float);
  if ((bytes == a.size() * sizeof(float) || bytes == want) &&
      (bytes == 0 || std::memcmp(a.data(), b, bytes) == 0))
    return;
  std::fprintf(stderr, "Predict forms disagree on output %s\n", what.c_str());
  std::abort();
}

// The flat arrays are the source for all three forms: samples are slices of them and tensors are
// copies, so the outputs can be compared. The feed must have passed MakeFeed, which keeps the
// sizes within int32_t.
void RunBatch(kivo::CNNForward& model, const Feed& feed, const std::vector<std::string>& outs,
              uint64_t batch, ByteStream& values) {
  std::string err;
  std::vector<std::vector<float>> flat(feed.names.size()), flat_out;
  for (size_t i = 0; i < flat.size(); ++i) {
    flat[i].resize(batch * feed.per[i]);
    values.Fill(flat[i].data(), flat[i].size());
  }
  const bool flat_ok = model.Predict(flat, feed.names, outs, flat_out, batch, &err);

  std::vector<std::vector<std::vector<float>>> samples(batch), sample_out;
  for (uint64_t b = 0; b < batch; ++b) {
    samples[b].resize(feed.names.size());
    for (size_t i = 0; i < feed.names.size(); ++i)
      samples[b][i].assign(flat[i].begin() + b * feed.per[i],
                           flat[i].begin() + (b + 1) * feed.per[i]);
  }
  const bool sample_ok = model.Predict(samples, feed.names, outs, sample_out, &err);

  std::vector<kivo::Tensor> tensors(feed.names.size()), tensor_out;
  for (size_t i = 0; i < tensors.size(); ++i) {
    if (!tensors[i].Create(kivo::MakeShape({static_cast<int32_t>(batch),
                                            static_cast<int32_t>(feed.per[i])}),
                           kivo::kDataTypeFloat32, nullptr))
      return;
    if (feed.per[i]) std::memcpy(tensors[i].data, flat[i].data(), flat[i].size() * sizeof(float));
  }
  const bool tensor_ok = model.Predict(feed.names, tensors, outs, tensor_out, err);
  // Done before the early return below, so the outputs are read for random models too.
  for (const kivo::Tensor& t : tensor_out) Touch(t);

  // The flat result is the reference; without it there is nothing to compare. A refusal by either
  // other form only skips that form's comparison.
  if (!flat_ok || !Deterministic(model)) return;
  for (size_t k = 0; k < flat_out.size(); ++k) {
    if (sample_ok && sample_out.size() == batch) {
      std::vector<float> joined;
      // Joining the samples in batch order rebuilds the flat layout. A sample lacking output k
      // leaves the joined array short, which ExpectSame can then reject.
      for (const auto& sample : sample_out)
        if (k < sample.size()) joined.insert(joined.end(), sample[k].begin(), sample[k].end());
      ExpectSame(flat_out[k], joined.data(), joined.size() * sizeof(float), batch, outs[k]);
    }
    // Passing batch 1 makes the full flat size the one accepted length.
    if (tensor_ok && k < tensor_out.size())
      ExpectSame(flat_out[k], tensor_out[k].data,
                 static_cast<size_t>(tensor_out[k].numel()) * sizeof(float), 1, outs[k]);
  }
}

}  // namespace

void Exercise(kivo::CNNForward& model, uint64_t max_batch, ByteStream& values) {
  Query(model);
  Feed feed;
  if (!MakeFeed(model, max_batch, &feed)) return;
  std::vector<std::string> outs, all;
  model.GetLayerNameList(all, "");
  // With no outputs reported, every layer is requested instead.
  if (!model.GetOutputNameList(outs)) outs = all;
  RunBatch(model, feed, outs, 1, values);
  if (max_batch > 1) RunBatch(model, feed, outs, max_batch, values);

  // A host's edit of every modifiable copy, a commit of every layer (those
  // without a copy rebuild from their bound weights), then one more run.
  for (const std::string& name : all) {
    int32_t n = 0;
    float* w = model.GetLayerDynamicWeights(name, &n);
    if (w && n > 0)
      for (int k = 0; k < 8; ++k) w[(static_cast<uint64_t>(k) * 7919u) % n] = values.Value();
    model.CommitLayerWeights(name);
  }
  RunBatch(model, feed, outs, 1, values);
}

}  // namespace kivo_fuzz

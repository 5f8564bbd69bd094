/*
 * Builds tensors of seeded bytes, walks and copies their elements, and runs layers on them through
 * a LayerHarness. CheckFloat32 and CheckElementType take the same kind of tensor reference: the
 * first converts between flat float vectors and tensors around it, the second passes it through.
 * ExpectRecordsRefused expects the failure at load, while ExpectRunFails needs the load to succeed
 * and expects it in the run.
 */
#include "tests/support/element_ref.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "runtime/cnnforward.h"
#include "tests/support/model_util.h"

namespace kivo_test {

kivo::Tensor RandomBytes(const std::vector<int32_t>& dims, kivo::DataType type, uint32_t seed) {
  kivo::Tensor t;
  EXPECT_TRUE(t.Create(kivo::MakeShape(dims), type, nullptr));
  std::mt19937 rng(seed);
  auto* p = static_cast<unsigned char*>(t.data);
  const size_t n = static_cast<size_t>(t.numel()) * t.element_size();
  // One generator call per byte, whatever the type, so float tensors can hold NaN patterns and
  // need a comparison by bytes.
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(rng());
  return t;
}

std::vector<int32_t> DimsOf(const kivo::Tensor& t) {
  return std::vector<int32_t>(t.shape.dims, t.shape.dims + t.shape.ndim);
}

void ForEachIndex(const std::vector<int32_t>& dims,
                  const std::function<void(const std::vector<int32_t>&)>& fn) {
  for (int32_t d : dims)
    if (d <= 0) return;
  std::vector<int32_t> index(dims.size(), 0);
  while (true) {
    fn(index);
    // Counts like an odometer: the last index grows first, and one that reaches its dim returns to
    // 0 and carries to the left. With dims {2, 3}, {0, 2} becomes {1, 0}. A carry out of the first
    // dim leaves k at 0 and ends the walk.
    size_t k = dims.size();
    while (k > 0 && ++index[k - 1] == dims[k - 1]) index[--k] = 0;
    if (k == 0) return;
  }
}

int64_t Offset(const std::vector<int32_t>& dims, const std::vector<int32_t>& index) {
  int64_t off = 0;
  // For dims {2, 3} and index {1, 2} this goes 0, 1, then 1 * 3 + 2 = 5.
  for (size_t k = 0; k < dims.size(); ++k) off = off * dims[k] + index[k];
  return off;
}

void CopyElement(const kivo::Tensor& from, int64_t i, kivo::Tensor& to, int64_t j) {
  const size_t size = from.element_size();
  std::memcpy(static_cast<char*>(to.data) + j * size,
              static_cast<const char*>(from.data) + i * size, size);
}

namespace {

std::vector<int32_t> BatchDims(int batch, const std::vector<int>& item) {
  std::vector<int32_t> dims = {batch};
  dims.insert(dims.end(), item.begin(), item.end());
  return dims;
}

}  // namespace

void CheckFloat32(LayerHarness& h, const std::vector<std::vector<int>>& items, int batch,
                  const std::string& what, const TensorReference& reference) {
  h.Check(what + " float32", [&](const Values& in) {
    std::vector<kivo::Tensor> tensors(in.size());
    for (size_t k = 0; k < in.size(); ++k) {
      EXPECT_TRUE(tensors[k].Create(kivo::MakeShape(BatchDims(batch, items[k])),
                                    kivo::kDataTypeFloat32, nullptr));
      // An item with a 0 dim gives an empty vector, whose data() may be null; memcpy must not get
      // a null pointer even for 0 bytes.
      if (!in[k].empty()) std::memcpy(tensors[k].data, in[k].data(), in[k].size() * 4);
    }
    Values out;
    for (const kivo::Tensor& t : reference(tensors))
      out.emplace_back(t.ptr<float>(), t.ptr<float>() + t.numel());
    return out;
  });
}

void CheckElementType(LayerHarness& h, const std::vector<std::vector<int>>& items, int batch,
                      kivo::DataType type, const std::string& what,
                      const TensorReference& reference) {
  std::vector<kivo::Tensor> inputs;
  // The seeds 17, 48, 79 and so on differ per input, so a layer that mixes up its inputs shows.
  for (size_t k = 0; k < items.size(); ++k)
    inputs.push_back(RandomBytes(BatchDims(batch, items[k]), type, 17 + 31 * k));
  h.CheckTensors(what + " " + kivo::DLDataTypeInfo::From(type)->name, inputs, reference);
}

kivo::ConfigParser ParseRecord(const std::string& record) {
  kivo::ConfigParser r;
  EXPECT_TRUE(r.Parse("1 L in(x) out(L) " + record)) << record;
  return r;
}

void ExpectRecordsRefused(const std::vector<std::string>& records) {
  for (const std::string& rest : records) {
    kivo::CNNForward model(1, 1);
    const std::string text =
        "0 x in(x) out(x) data input(6)\n1 L in(x:0:5) out(end) " + rest + "\n";
    EXPECT_FALSE(model.LoadModelStructureBuf(text)) << rest;
  }
}

void ExpectRunFails(const std::string& record, const std::vector<std::vector<int>>& items,
                    const std::vector<kivo::DataType>& types) {
  LayerHarness h(record);
  for (const auto& item : items) h.Input(item);
  h.Batch(1).MaxBatch(2);
  // Stops here if the load fails, so that a refused record does not pass for a failed run.
  ASSERT_TRUE(h.Load()) << record;
  std::vector<std::string> names;
  std::vector<kivo::Tensor> inputs;
  for (size_t k = 0; k < items.size(); ++k) {
    names.push_back("x" + std::to_string(k));
    // types needs at least one entry. With two types and three inputs, the last two inputs both
    // get types[1].
    inputs.push_back(
        RandomBytes(BatchDims(1, items[k]), types[std::min(k, types.size() - 1)], 5 + k));
  }
  std::vector<kivo::Tensor> outs;
  std::string err;
  EXPECT_FALSE(PredictTensors(h.model(), names, inputs, {"L:0"}, outs, err)) << record;
  // The message must name the layer, so a failure from elsewhere does not count.
  EXPECT_NE(err.find("layer L forward error"), std::string::npos) << record << ": " << err;
}

}  // namespace kivo_test

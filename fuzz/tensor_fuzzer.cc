// Fuzz target: the tensor form of Predict with input shapes from the bytes.
// A description that loads gets an exact-size weights array in layer order;
// then each input gets a tensor whose shape fits its declared size, is flat,
// is off by one or is made of arbitrary dims and batches (0 and past the
// plan included), now and then under a wrong name, left out, fed to a
// layer's output as well, or of another element type. Every layer's output
// is requested and read whole, twice: the second run must repeat the first.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_util.h"

namespace {

kivo::ShapeType InputShape(kivo_fuzz::ByteStream& bytes, uint64_t max_batch, int32_t per) {
  const int32_t batch = static_cast<int32_t>(bytes.Byte() % (max_batch + 2));
  switch (bytes.Byte() % 4) {
    case 0:
      return kivo::MakeShape({batch, per});
    case 1:
      return kivo::MakeShape({batch * per});
    case 2:
      return kivo::MakeShape({batch, per + bytes.Byte() % 3 - 1});
    default: {
      std::vector<int32_t> dims{batch};
      const int rank = 1 + bytes.Byte() % kivo::kMaxRank;
      for (int i = 1; i < rank; ++i) dims.push_back(bytes.Byte() % 9);
      return kivo::MakeShape(dims);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const kivo_fuzz::Input in = kivo_fuzz::SplitInput(data, size);
  kivo_fuzz::ByteStream bytes = kivo_fuzz::Values(in);
  const kivo_fuzz::RunSettings settings(in);
  const uint64_t mb = settings.max_batch();

  kivo::CNNForward model(1, mb);
  kivo_fuzz::WeightLayout layout;
  if (!model.LoadModelStructureBuf(in.text) || !kivo_fuzz::LayoutWeights(model, in.text, &layout))
    return 0;
  std::vector<float> array(layout.in_order);
  bytes.Fill(array.data(), array.size());
  if (!model.SetModelWeights(array.data(), nullptr)) return 0;

  std::vector<std::string> names, all;
  model.GetInputNameList(names);
  model.GetLayerNameList(all, "");
  // Now and then one layer's output is supplied as well.
  if (!all.empty() && bytes.Byte() >= 224) names.push_back(all[bytes.Byte() % all.size()]);

  std::vector<kivo::Tensor> inputs(names.size());
  uint64_t total = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    const int64_t size = model.GetLayerSize(names[i]);
    if (size > static_cast<int64_t>(kivo_fuzz::kMaxInputFloats)) return 0;
    const int32_t per = static_cast<int32_t>(size);
    const kivo::ShapeType shape = InputShape(bytes, mb, per);
    const int64_t count = kivo::ShapeCount(shape);
    if (count < 0 || (total += static_cast<uint64_t>(count)) > kivo_fuzz::kMaxInputFloats) return 0;
    // Now and then another element type (the float32 layers must refuse it).
    static const kivo::DataType kTypes[] = {kivo::kDataTypeInt8, kivo::kDataTypeUInt8,
                                            kivo::kDataTypeFloat16, kivo::kDataTypeBFloat16,
                                            kivo::kDataTypeInt32, kivo::kDataTypeFloat64,
                                            kivo::kDataTypeUnknown};
    const uint8_t type = bytes.Byte();
    const kivo::DataType dtype = type < 7 ? kTypes[type] : kivo::kDataTypeFloat32;
    if (!inputs[i].Create(shape, dtype, nullptr)) return 0;
    const uint64_t block = static_cast<uint64_t>(count) * inputs[i].element_size();
    std::vector<float> v((block + 3) / 4);
    bytes.Fill(v.data(), v.size());
    if (block) std::memcpy(inputs[i].data, v.data(), block);
    const uint8_t name = bytes.Byte();
    if (name == 255) names[i] += ":1";
    if (name == 254) names[i] = "no such layer";
    if (name == 253) names[i].clear();
  }
  // An input left out (its tensor and name dropped).
  for (size_t i = names.size(); i-- > 0;)
    if (names[i].empty()) {
      names.erase(names.begin() + static_cast<std::ptrdiff_t>(i));
      inputs.erase(inputs.begin() + static_cast<std::ptrdiff_t>(i));
    }

  // Two runs on the same inputs: the second gives the first one's results.
  // Each run gets its own copies, since a run reshapes its inputs in place.
  std::string err;
  std::vector<std::string> first;
  std::vector<kivo::Tensor> runs[2] = {inputs, inputs};
  for (int run = 0; run < 2; ++run) {
    std::vector<kivo::Tensor> outputs;
    if (!model.Predict(names, runs[run], all, outputs, err)) continue;
    for (size_t k = 0; k < outputs.size(); ++k) {
      const std::string bytes = kivo_fuzz::Bytes(outputs[k]);
      if (run == 0) {
        first.push_back(bytes);
      } else if (k < first.size() && bytes != first[k] && kivo_fuzz::Deterministic(model)) {
        std::fprintf(stderr, "a second run changed output %s\n", all[k].c_str());
        std::abort();
      }
    }
  }
  return 0;
}

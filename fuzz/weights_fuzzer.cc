// Fuzz target: a description and a weights part. The tail goes to
// LoadModelWeightsBuf as it is; then, for a description that loads, arrays
// of exactly the size it asks for are bound through SetModelWeights in layer
// order and by name, and each binding that holds is run through every
// Predict form and a host commit. The tail also gives the control byte and
// the values (weights and inputs, NaN and infinities included).
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const kivo_fuzz::Input in = kivo_fuzz::SplitInput(data, size);
  kivo_fuzz::ByteStream values = kivo_fuzz::Values(in);
  const kivo_fuzz::RunSettings settings(in);
  const uint64_t mb = settings.max_batch();

  kivo_fuzz::WeightLayout layout;
  {
    kivo::CNNForward model(1, mb);
    if (!model.LoadModelStructureBuf(in.text)) return 0;
    const bool sized = kivo_fuzz::LayoutWeights(model, in.text, &layout);
    if (model.LoadModelWeightsBuf(in.tail.data(), in.tail.size()))
      kivo_fuzz::Exercise(model, mb, values);
    if (!sized) return 0;
  }
  {
    std::vector<float> array(layout.in_order);
    values.Fill(array.data(), array.size());
    kivo::CNNForward model(1, mb);
    if (model.LoadModelStructureBuf(in.text) && model.SetModelWeights(array.data(), nullptr))
      kivo_fuzz::Exercise(model, mb, values);
  }
  if (!layout.offsets.empty()) {
    std::vector<float> array(layout.by_name);
    values.Fill(array.data(), array.size());
    kivo::CNNForward model(1, mb);
    if (model.LoadModelStructureBuf(in.text) && model.SetModelWeights(array.data(), &layout.offsets))
      kivo_fuzz::Exercise(model, mb, values);
  }
  return 0;
}

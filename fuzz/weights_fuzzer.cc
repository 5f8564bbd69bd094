// Fuzz target: a description and a weights part. The tail goes to
// LoadModelWeightsBuf as it is; then, for a description that loads, arrays
// of exactly the size it asks for are bound through SetModelWeights in layer
// order (also over the buffer's binding) and by name, and each binding that
// holds is run through every Predict form and a host commit. The tail also
// gives the values (weights and inputs, NaN and infinities included).
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const kivo_fuzz::Input in = kivo_fuzz::SplitInput(data, size);
  kivo_fuzz::ByteStream values = kivo_fuzz::Values(in);
  const kivo_fuzz::RunSettings settings(in);
  const uint64_t mb = settings.max_batch();

  // The arrays outlive every instance bound to them.
  std::vector<float> in_order, by_name;
  kivo_fuzz::WeightLayout layout;
  kivo::CNNForward model(1, mb);
  if (!model.LoadModelStructureBuf(in.text)) return 0;
  const bool sized = kivo_fuzz::LayoutWeights(model, in.text, &layout);
  if (sized) {
    in_order.resize(layout.in_order);
    by_name.resize(layout.by_name);
    values.Fill(in_order.data(), in_order.size());
    values.Fill(by_name.data(), by_name.size());
  }
  if (model.LoadModelWeightsBuf(in.tail.data(), in.tail.size())) {
    kivo_fuzz::Exercise(model, mb, values);
    if (sized && model.SetModelWeights(in_order.data(), nullptr))
      kivo_fuzz::Exercise(model, mb, values);
  }
  if (!sized) return 0;
  {
    kivo::CNNForward m(1, mb);
    if (m.LoadModelStructureBuf(in.text) && m.SetModelWeights(in_order.data(), nullptr))
      kivo_fuzz::Exercise(m, mb, values);
  }
  if (!layout.offsets.empty()) {
    kivo::CNNForward m(1, mb);
    if (m.LoadModelStructureBuf(in.text) && m.SetModelWeights(by_name.data(), &layout.offsets))
      kivo_fuzz::Exercise(m, mb, values);
  }
  return 0;
}

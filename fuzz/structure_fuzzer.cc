// Fuzz target: a description alone. Loading it through LoadModelStructureBuf
// must give true or a clean false, every query must then be safe on
// whatever the instance holds and every Predict is refused; a description whose layers need no weights
// is also bound and planned through LoadKIVOInfo.
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const kivo_fuzz::Input in = kivo_fuzz::SplitInput(data, size);
  {
    kivo::CNNForward model(1, 2);
    model.LoadModelStructureBuf(in.text);
    kivo_fuzz::Query(model);
    // Nothing is bound: every form of Predict is refused.
    std::vector<std::string> names;
    model.GetInputNameList(names);
    std::string err;
    std::vector<std::vector<float>> flat(names.size()), flat_out;
    std::vector<std::vector<std::vector<float>>> samples(1, flat), sample_out;
    std::vector<kivo::Tensor> tensors(names.size()), tensor_out;
    if (model.Predict(flat, names, names, flat_out, 1, &err) ||
        model.Predict(samples, names, names, sample_out, &err) ||
        model.Predict(names, tensors, names, tensor_out, err))
      __builtin_trap();
  }
  {
    kivo::CNNForward model(1, 2);
    model.LoadKIVOInfo(in.text, nullptr, nullptr);
    kivo_fuzz::Query(model);
  }
  return 0;
}

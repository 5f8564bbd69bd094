// Fuzz target: a description alone. Loading it through LoadModelStructureBuf
// must give true or a clean false, and every query must then be safe on
// whatever the instance holds; a description whose layers need no weights
// is also bound and planned through LoadKIVOInfo.
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const kivo_fuzz::Input in = kivo_fuzz::SplitInput(data, size);
  {
    kivo::CNNForward model(1, 2);
    model.LoadModelStructureBuf(in.text);
    kivo_fuzz::Query(model);
  }
  {
    kivo::CNNForward model(1, 2);
    model.LoadKIVOInfo(in.text, nullptr, nullptr);
    kivo_fuzz::Query(model);
  }
  return 0;
}

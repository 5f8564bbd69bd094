// Fuzz target: the whole-file readers. The description and the tail are
// written to two files (a tail-less input gets a well-formed "HEADER" file
// for its description, so that the binding paths run), then read through
// GetStructContent, ParseWeightsFile, LoadModelStructure with
// LoadModelWeights and CreateThreadSharedWeight, with an instance that moves
// between the two, one that binds to the shared weights alone and one of
// another structure offered them.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "fuzz/fuzz_util.h"

namespace {

// A folder of this process for the two files, removed at exit.
struct Files {
  std::string dir, structure, weights;
  Files() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kivo_fuzz_XXXXXX";
    if (!mkdtemp(&pattern[0])) std::abort();
    dir = pattern;
    structure = dir + "/model.kivo";
    weights = dir + "/model.weights";
  }
  ~Files() {
    std::remove(structure.c_str());
    std::remove(weights.c_str());
    rmdir(dir.c_str());
  }
};

void Write(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Files files;
  const kivo_fuzz::Input in = kivo_fuzz::SplitInput(data, size);
  kivo_fuzz::ByteStream values = kivo_fuzz::Values(in);
  const kivo_fuzz::RunSettings settings(in);
  const uint64_t mb = settings.max_batch();

  std::string weights = in.tail;
  if (weights.empty()) {
    kivo::CNNForward probe(1, mb);
    kivo_fuzz::WeightLayout layout;
    if (probe.LoadModelStructureBuf(in.text) &&
        kivo_fuzz::LayoutWeights(probe, in.text, &layout))
      weights = kivo_fuzz::HeaderSource(layout, values);
  }
  Write(files.structure, in.text);
  Write(files.weights, weights);

  std::string text;
  kivo::GetStructContent(files.structure, text);
  std::map<std::string, uint64_t> offsets;
  std::vector<float*> arrays{kivo::ParseWeightsFile(files.weights, &offsets)};
  kivo::DestoryWeightsBuf(arrays);

  // Bound from the file, then to the shared weights, then to the file again;
  // a second instance binds to the shared weights alone.
  kivo::ThreadSharedWeight* shared = kivo::CreateThreadSharedWeight(files.structure, files.weights);
  {
    kivo::CNNForward a(1, mb);
    if (a.LoadModelStructure(files.structure) && a.LoadModelWeights(files.weights, false)) {
      kivo_fuzz::Exercise(a, mb, values);
      if (shared && a.SetModelWeights(shared)) kivo_fuzz::Exercise(a, mb, values);
      if (a.LoadModelWeights(files.weights, false)) kivo_fuzz::Exercise(a, mb, values);
      a.LoadModelWeights(files.weights, true);
    }
    kivo::CNNForward b(1, mb);
    if (shared && b.LoadModelStructure(files.structure) && b.SetModelWeights(shared))
      kivo_fuzz::Exercise(b, mb, values);
    // Weights shared for one structure, offered to another (the description
    // without its last record): refused, or bound within what was shared.
    const size_t cut = in.text.find_last_of('\n', in.text.size() >= 2 ? in.text.size() - 2 : 0);
    kivo::CNNForward c(1, mb);
    if (shared && cut != std::string::npos && c.LoadModelStructureBuf(in.text.substr(0, cut)) &&
        c.SetModelWeights(shared))
      kivo_fuzz::Exercise(c, mb, values);
  }
  kivo::DestroyThreadSharedWeight(shared);
  return 0;
}

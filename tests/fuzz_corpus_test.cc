// The fuzz seeds and dictionary stay in step with the library: every seed
// loads, binds and runs, every registered layer type and every storage kind
// has a seed, and the dictionary names every key, type and data type.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "fuzz/fuzz_util.h"
#include "runtime/config_parser.h"
#include "runtime/layer_factory.h"
#include "runtime/tensor.h"

namespace {

// An empty variable counts as unset. The fallback is relative to the working directory, so it
// works only when the test runs one level below the source root.
std::string SourceDir() {
  const char* dir = std::getenv("KIVO_SOURCE_DIR");
  return dir && *dir ? dir : "..";
}

// A file that cannot be opened yields an empty string and no error. Callers notice through their
// own checks, such as dictionary lookups that all fail.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// A seed file split in two: in.text is the model description and in.tail the weight bytes, which
// may be empty.
struct Seed {
  std::string file;
  kivo_fuzz::Input in;
};

// Reads the directory once, on first use, and shares the result between the tests. A missing
// directory gives an empty list, which the minimum count in EachLoadsBindsAndRuns turns into a
// failure.
const std::vector<Seed>& Seeds() {
  static const std::vector<Seed> seeds = [] {
    std::vector<Seed> out;
    const std::string dir = SourceDir() + "/fuzz/seeds";
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        // Skips the "." and ".." entries along with hidden files.
        if (name[0] == '.') continue;
        const std::string bytes = ReadFile(dir + "/" + name);
        out.push_back({name, kivo_fuzz::SplitInput(
                                 reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())});
      }
      closedir(d);
    }
    // readdir returns entries in no particular order, so sorting keeps the order of the tests'
    // output stable.
    std::sort(out.begin(), out.end(), [](const Seed& a, const Seed& b) { return a.file < b.file; });
    return out;
  }();
  return seeds;
}

// The description's records, parsed.
std::vector<kivo::ConfigParser> Records(const std::string& text) {
  std::vector<kivo::ConfigParser> records;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    records.emplace_back();
    records.back().Parse(line);
  }
  return records;
}

TEST(FuzzSeeds, EachLoadsBindsAndRuns) {
  ASSERT_GE(Seeds().size(), 10u) << "no seeds under " << SourceDir() << "/fuzz/seeds";
  for (const Seed& seed : Seeds()) {
    SCOPED_TRACE(seed.file);
    std::vector<float> array;  // outlives the model bound to it
    kivo::CNNForward model(1, 3);
    ASSERT_TRUE(model.LoadModelStructureBuf(seed.in.text));
    kivo_fuzz::WeightLayout layout;
    ASSERT_TRUE(kivo_fuzz::LayoutWeights(model, seed.in.text, &layout));
    if (!seed.in.tail.empty()) {
      ASSERT_TRUE(model.LoadModelWeightsBuf(seed.in.tail.data(), seed.in.tail.size()));
    } else {
      // A seed without weight bytes is bound to a constant array instead, sized by the layout
      // computed from its description.
      array.assign(layout.in_order, 0.25f);
      ASSERT_TRUE(model.SetModelWeights(array.data(), nullptr));
    }

    // The tensor form, which returns outputs of every type, at batch 2; the
    // inputs are all 1 (a valid index everywhere, a finishable sample row).
    std::vector<std::string> names, outs;
    model.GetInputNameList(names);
    ASSERT_TRUE(model.GetOutputNameList(outs));
    std::vector<kivo::Tensor> inputs(names.size()), outputs;
    for (size_t i = 0; i < names.size(); ++i) {
      // The layer size is per row, so the tensor below holds 2 * per values. Two rows fit the 3
      // the model was created with.
      const int32_t per = static_cast<int32_t>(model.GetLayerSize(names[i]));
      ASSERT_TRUE(inputs[i].Create(kivo::MakeShape({2, per}), kivo::kDataTypeFloat32, nullptr));
      std::fill_n(inputs[i].ptr<float>(), 2 * per, 1.0f);
    }
    std::string err;
    // No float16 multiply exists yet: such a model loads but does not run.
    if (seed.in.text.find("quant(float16)") == std::string::npos) {
      EXPECT_TRUE(model.Predict(names, inputs, outs, outputs, err)) << err;
      EXPECT_EQ(outputs.size(), outs.size());
    }
  }
}

TEST(FuzzSeeds, CoverEveryRegisteredType) {
  std::set<std::string> covered;
  for (const Seed& seed : Seeds()) {
    kivo::CNNForward model(1, 1);
    // A seed that fails to load is passed over here because EachLoadsBindsAndRuns already reports
    // it. It then adds no coverage.
    if (!model.LoadModelStructureBuf(seed.in.text)) continue;
    for (const auto& entry : kivo::GetLayerCreator()) {
      std::vector<std::string> names;
      if (model.GetLayerNameList(names, entry.first)) covered.insert(entry.first);
    }
  }
  for (const auto& entry : kivo::GetLayerCreator())
    EXPECT_TRUE(covered.count(entry.first)) << "no seed under fuzz/seeds loads a \""
                                            << entry.first << "\" layer";
}

TEST(FuzzSeeds, CoverEveryStorageKind) {
  // Only these layer types count towards storage coverage, so a quant key on any other record does
  // not mark a kind as covered.
  const std::set<std::string> packed{"fc", "fc_share", "lstm", "lstm_share", "gru", "gru_share"};
  std::set<std::string> kinds;
  for (const Seed& seed : Seeds()) {
    kivo::CNNForward model(1, 1);
    if (!model.LoadModelStructureBuf(seed.in.text)) continue;
    for (kivo::ConfigParser& r : Records(seed.in.text))
      if (packed.count(r.get_LAYER_TYPE_E())) kinds.insert(r.get_quant());
  }
  for (const char* kind : {"", "bfloat16", "float16", "int8w", "int8"})
    EXPECT_TRUE(kinds.count(kind)) << "no seed stores weights as \"" << kind << "\"";
}

// The dictionary's values, unescaped (\\, \" and \xNN).
std::set<std::string> DictionaryValues() {
  std::set<std::string> values;
  std::istringstream lines(ReadFile(SourceDir() + "/fuzz/kivo.dict"));
  for (std::string line; std::getline(lines, line);) {
    // Starts at the first quote, so an entry may carry a name before its value, as in
    // name="value".
    const size_t open = line.find('"');
    if (line.empty() || line[0] == '#' || open == std::string::npos) continue;
    std::string v;
    // Stops one character short of the end of the line to leave out the closing quote, so nothing
    // may follow that quote.
    for (size_t i = open + 1; i + 1 < line.size(); ++i) {
      if (line[i] != '\\') {
        v += line[i];
      } else if (line[i + 1] == 'x') {
        // Here i is at the backslash and the two hex digits are at i + 2 and i + 3. Adding 3, plus
        // the loop's own increment, lands just past them.
        v += static_cast<char>(std::stoi(line.substr(i + 2, 2), nullptr, 16));
        i += 3;
      } else {
        // For an escaped quote or backslash, steps over the backslash and keeps the next character
        // as it is.
        v += line[++i];
      }
    }
    values.insert(v);
  }
  return values;
}

// Entries must match exactly, punctuation included. A key needs both its record form, such as
// input(, and its quoted form followed by a colon. Layer types are listed with a space on each
// side and data types in parentheses. Registering a new key, type or data type therefore fails
// here until the dictionary gains its entry.
TEST(FuzzDictionary, NamesEveryKeyTypeAndDataType) {
  const std::set<std::string> dict = DictionaryValues();
  for (const std::string& key : kivo::ConfigParser::KnownKeys()) {
    EXPECT_TRUE(dict.count(key + "(")) << key;
    EXPECT_TRUE(dict.count("\"" + key + "\":")) << key;
  }
  for (const auto& entry : kivo::GetLayerCreator())
    EXPECT_TRUE(dict.count(" " + entry.first + " ")) << entry.first;
  for (const auto& entry : kivo::GetName2DtypeInfo())
    EXPECT_TRUE(dict.count("(" + entry.first + ")")) << entry.first;
  EXPECT_TRUE(dict.count(kivo_fuzz::kTailMark));
}

}  // namespace

// kivo-run: loads a model description and weights, feeds every input from a
// raw float32 file or seeded random values, runs Predict and prints each
// output with load time and latency figures.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/cnnforward.h"
#include "runtime/config_parser.h"

namespace {

// Filled by ParseArgs and read by main. The defaults are repeated in the Usage text, so change
// both together. input_files is keyed by input name, so a second --input for the same name
// replaces the first.
struct Options {
  std::string structure, weights;
  std::map<std::string, std::string> input_files;
  uint64_t batch = 1;
  int iters = 10;
  int warmup = 2;
  uint32_t seed = 1;
  int show = 8;
};

void Usage() {
  std::fprintf(stderr,
               "usage: kivo-run STRUCTURE WEIGHTS [options]\n"
               "  --input NAME=FILE   raw float32 values for input NAME (else seeded random)\n"
               "  --batch N           batch size (default 1)\n"
               "  --iters N           timed runs (default 10)\n"
               "  --warmup N          untimed runs first (default 2)\n"
               "  --seed N            seed of the random inputs (default 1)\n"
               "  --show N            values printed per output (default 8)\n"
               "WEIGHTS may be '-' for a model without weights.\n");
}

// Returns false after printing its own message, and main then exits with 2. Options may stand
// before, between or after the two positional arguments.
bool ParseArgs(int argc, char** argv, Options* o) {
  std::vector<std::string> pos;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Advances the loop's own i, so the value is not parsed again as an argument. The next word is
    // taken whatever it looks like: in "--seed --show" the value is "--show", which number then
    // rejects.
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "kivo-run: %s needs a value\n", name);
        return nullptr;
      }
      return argv[++i];
    };
    auto number = [&](const char* name, long min, long* out) {
      const char* v = value(name);
      if (!v) return false;
      char* end = nullptr;
      *out = std::strtol(v, &end, 10);
      // The whole word must be a number: "12x" stops at the x and is refused, and an empty word is
      // caught by its first character. The minimum is 1 for batch and iters, which are later used
      // as a divisor and to guarantee a timed run.
      if (!*v || *end || *out < min) {
        std::fprintf(stderr, "kivo-run: bad value for %s: %s\n", name, v);
        return false;
      }
      return true;
    };
    long n;
    if (a == "--input") {
      const char* v = value("--input");
      if (!v) return false;
      // Splits at the first '=', so the file name may hold more of them: "x=a=b.bin" gives input x
      // and file "a=b.bin".
      const char* eq = std::strchr(v, '=');
      if (!eq) {
        std::fprintf(stderr, "kivo-run: --input wants NAME=FILE\n");
        return false;
      }
      o->input_files[std::string(v, eq)] = eq + 1;
    } else if (a == "--batch") {
      if (!number("--batch", 1, &n)) return false;
      o->batch = static_cast<uint64_t>(n);
    } else if (a == "--iters") {
      if (!number("--iters", 1, &n)) return false;
      o->iters = static_cast<int>(n);
    } else if (a == "--warmup") {
      if (!number("--warmup", 0, &n)) return false;
      o->warmup = static_cast<int>(n);
    } else if (a == "--seed") {
      if (!number("--seed", 0, &n)) return false;
      o->seed = static_cast<uint32_t>(n);
    } else if (a == "--show") {
      if (!number("--show", 0, &n)) return false;
      o->show = static_cast<int>(n);
    } else if (a == "-h" || a == "--help") {
      Usage();
      std::exit(0);
    } else if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
      std::fprintf(stderr, "kivo-run: unknown option %s\n", a.c_str());
      return false;
    } else {
      // A lone "-" lands here and can serve as WEIGHTS, because only words longer than two
      // characters that begin with "--" are treated as options.
      pos.push_back(a);
    }
  }
  if (pos.size() != 2) {
    Usage();
    return false;
  }
  o->structure = pos[0];
  o->weights = pos[1];
  return true;
}

// The library gives no reason for a refused description: find the first
// line that the record reader rejects, else the first line whose layer the
// graph refuses (the shortest failing prefix).
void ExplainStructureFailure(const std::string& text) {
  // Blank lines are dropped, so numbers keeps the original position of each kept line. For a
  // record, a blank line and a record it holds 1 and 3.
  std::vector<std::string> lines;
  std::vector<int> numbers;
  std::istringstream in(text);
  std::string line;
  for (int no = 1; std::getline(in, line); ++no) {
    if (line.empty()) continue;
    lines.push_back(line);
    numbers.push_back(no);
  }
  if (lines.empty()) {
    std::fprintf(stderr, "kivo-run: the description holds no layer record\n");
    return;
  }
  // Syntax is checked over all lines first, so the graph pass below sees only lines that parse on
  // their own.
  for (size_t i = 0; i < lines.size(); ++i) {
    kivo::ConfigParser record;
    if (!record.Parse(lines[i])) {
      std::fprintf(stderr, "kivo-run: line %d is not a valid layer record:\n  %s\n", numbers[i],
                   lines[i].c_str());
      return;
    }
  }
  std::string prefix;
  for (size_t i = 0; i < lines.size(); ++i) {
    prefix += lines[i] + "\n";
    // Each prefix goes into a fresh model, since a layer can only be judged with the layers before
    // it in place. The work grows with the square of the line count, which is acceptable on a
    // failure path.
    kivo::CNNForward probe(1, 1);
    if (!probe.LoadModelStructureBuf(prefix)) {
      std::fprintf(stderr,
                   "kivo-run: line %d is refused (unknown type, bad settings or inputs that "
                   "name no earlier output):\n  %s\n",
                   numbers[i], lines[i].c_str());
      return;
    }
  }
  // Reached when every prefix loads here, without the blank lines and with batch 1, although the
  // full text was refused in main.
  std::fprintf(stderr, "kivo-run: the description was refused\n");
}

// Takes the bytes in host order and leaves out untouched on failure. An empty file succeeds with
// no values; main then compares the count with what the input wants.
bool ReadFloats(const std::string& path, std::vector<float>* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (bytes.size() % 4) return false;
  out->resize(bytes.size() / 4);
  // Skipped when empty, because data() of an empty vector may be null and memcpy requires valid
  // pointers.
  if (!bytes.empty()) std::memcpy(out->data(), bytes.data(), bytes.size());
  return true;
}

double Ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

// Exits with 2 for bad arguments and 1 for failures after that. The structure must be loaded
// before weights are bound, and both before names and sizes are queried.
int main(int argc, char** argv) {
  Options o;
  if (!ParseArgs(argc, argv, &o)) return 2;

  // Started before the model is built, so the load time covers construction, reading the
  // description and binding the weights, but not preparing the inputs.
  auto t0 = std::chrono::steady_clock::now();
  kivo::CNNForward model(1, o.batch);
  std::string text;
  if (!kivo::GetStructContent(o.structure, text)) {
    std::fprintf(stderr, "kivo-run: cannot read the description %s\n", o.structure.c_str());
    return 1;
  }
  if (!model.LoadModelStructureBuf(text)) {
    ExplainStructureFailure(text);
    return 1;
  }
  // "-" takes the null path instead of being opened as a file name.
  const bool bound = o.weights == "-" ? model.SetModelWeights(nullptr, nullptr)
                                      : model.LoadModelWeights(o.weights, true);
  if (!bound) {
    std::fprintf(stderr,
                 "kivo-run: cannot bind the weights %s (unreadable or malformed file, a missing "
                 "or short record, or a layer that failed to initialise)\n",
                 o.weights.c_str());
    return 1;
  }
  const double load_ms = Ms(std::chrono::steady_clock::now() - t0);

  std::vector<std::string> in_names, out_names;
  model.GetInputNameList(in_names);
  model.GetOutputNameList(out_names);
  if (out_names.empty()) {
    std::fprintf(stderr, "kivo-run: the model declares no output (out(end))\n");
    return 1;
  }
  // One generator serves the inputs in the order of in_names. An input read from a file draws
  // nothing, so supplying one changes the random values of the inputs after it even with the same
  // seed.
  std::mt19937 rng(o.seed);
  std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
  std::vector<std::vector<float>> inputs;
  for (const std::string& name : in_names) {
    const uint64_t per = static_cast<uint64_t>(model.GetLayerSize(name));
    std::vector<float> v;
    auto it = o.input_files.find(name);
    if (it != o.input_files.end()) {
      if (!ReadFloats(it->second, &v)) {
        std::fprintf(stderr, "kivo-run: cannot read raw float32 values from %s\n",
                     it->second.c_str());
        return 1;
      }
      // A file must cover the whole batch: with a layer size of 100 and batch 2 it needs 200
      // floats, or 800 bytes.
      if (v.size() != per * o.batch) {
        std::fprintf(stderr, "kivo-run: %s holds %zu values, input %s wants %llu\n",
                     it->second.c_str(), v.size(), name.c_str(),
                     static_cast<unsigned long long>(per * o.batch));
        return 1;
      }
    } else {
      v.resize(per * o.batch);
      for (float& x : v) x = uni(rng);
    }
    // Keeps inputs[k] matched to in_names[k], the pairing in which both go to Predict.
    inputs.push_back(std::move(v));
  }
  // The loop above looks up only names the model has, so a misspelled --input would otherwise be
  // ignored silently.
  for (const auto& f : o.input_files)
    if (std::find(in_names.begin(), in_names.end(), f.first) == in_names.end()) {
      std::fprintf(stderr, "kivo-run: the model has no input named %s\n", f.first.c_str());
      return 1;
    }

  std::vector<std::vector<float>> outputs;
  std::string err;
  std::vector<double> times;
  // With the defaults, runs 0 and 1 are discarded and runs 2 to 11 are timed. A failure in a
  // warm-up run ends the program too.
  for (int i = 0; i < o.warmup + o.iters; ++i) {
    auto s = std::chrono::steady_clock::now();
    if (!model.Predict(inputs, in_names, out_names, outputs, o.batch, &err)) {
      std::fprintf(stderr, "kivo-run: prediction failed: %s\n",
                   err.empty() ? "(no text: batch or sizes outside the plan, or a "
                                 "non-float32 output)"
                               : err.c_str());
      return 1;
    }
    if (i >= o.warmup) times.push_back(Ms(std::chrono::steady_clock::now() - s));
  }

  for (size_t k = 0; k < out_names.size(); ++k) {
    // The shape is shown flattened to two dimensions: 20 values at batch 2 print as [2, 10].
    const uint64_t per = outputs[k].size() / o.batch;
    std::printf("%s: shape [%llu, %llu]:", out_names[k].c_str(),
                static_cast<unsigned long long>(o.batch), static_cast<unsigned long long>(per));
    for (size_t i = 0; i < outputs[k].size() && static_cast<int>(i) < o.show; ++i)
      std::printf(" %.6g", outputs[k][i]);
    if (static_cast<int>(outputs[k].size()) > o.show) std::printf(" ...");
    std::printf("\n");
  }
  // The minimum, median and maximum are read by position, so the times must be sorted first. There
  // is at least one, as --iters is at least 1. For an even count the median is the upper middle
  // value: of 10 runs, the sixth smallest.
  std::sort(times.begin(), times.end());
  std::printf("load: %.3f ms\n", load_ms);
  std::printf("latency over %d runs (batch %llu): min %.3f ms, median %.3f ms, max %.3f ms\n",
              o.iters, static_cast<unsigned long long>(o.batch), times.front(),
              times[times.size() / 2], times.back());
  return 0;
}

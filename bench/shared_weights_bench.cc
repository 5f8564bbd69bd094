// Resident memory of instances sharing one ThreadSharedWeight (about 100 MB
// of weights: two 4096 x 2048 fully connected layers and a 1024-wide LSTM)
// against privately bound instances. Prints resident sizes; no timing.
//
//   build/release/bench/shared_weights_bench
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "runtime/cnnforward.h"

namespace {

// Scans the status text for the VmRSS line, which Linux gives in kB, and divides by 1024: "VmRSS:
// 204800 kB" yields 200. std::stod skips the leading blanks and stops before the unit. Returns 0
// if the line is not found.
double ResidentMB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// Ranges in the in() fields include both ends, so x:0:4095 covers the 4 x 1024 values of the
// LSTM's input.
const char kModel[] =
    "0 a in(a) out(a) data input(2048)\n"
    "1 f1 in(a:0:2047) out(f1) fc input(2048) kernel(4096) bias(true)\n"
    "2 f2 in(f1:0:4095) out(end) fc input(4096) kernel(2048) bias(true)\n"
    "3 x in(x) out(x) data input(4 1024)\n"
    "4 h0 in(h0) out(h0) data input(1024)\n"
    "5 c0 in(c0) out(c0) data input(1024)\n"
    "6 l in(x:0:4095;h0:0:1023;c0:0:1023) out(end) lstm input(1024) output(1024) time_step(4)\n";

}  // namespace

int main() {
  // The process id keeps concurrent runs from writing the same files.
  const std::string dir = "/tmp/kivo_shared_bench_" + std::to_string(getpid());
  const std::string structure = dir + ".kivo", weights = dir + ".bin";
  const uint64_t count = 2ull * (2048 * 4096 + 4096) + 4096ull * 2048 + 4096;
  {
    // The temporary stream closes at the end of this statement, so the description is on disk
    // before it is loaded.
    std::ofstream(structure) << kModel;
    // The enclosing block closes this stream and frees the chunk before the baseline is read and
    // the weights are loaded.
    std::ofstream w(weights, std::ios::binary);
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> d(-0.01f, 0.01f);
    std::vector<float> chunk(1 << 20);
    for (uint64_t done = 0; done < count; done += chunk.size()) {
      for (float& v : chunk) v = d(rng);
      // Cuts the last chunk: count is 25178112, so 24 full chunks of 1048576 floats are followed
      // by one of 12288.
      const uint64_t n = std::min<uint64_t>(chunk.size(), count - done);
      w.write(reinterpret_cast<const char*>(chunk.data()), std::streamsize(n * 4));
    }
  }
  std::printf("weights: %.1f MB\n", count * 4 / 1048576.0);
  const double base = ResidentMB();

  kivo::ThreadSharedWeight* shared = kivo::CreateThreadSharedWeight(structure, weights);
  if (!shared) return 1;
  const double after_create = ResidentMB();
  // Holds the instances alive together, so each reading in rss is cumulative: rss[0] covers one
  // instance, rss[7] all eight.
  std::vector<std::unique_ptr<kivo::CNNForward>> models;
  std::vector<double> rss;
  for (int i = 0; i < 8; ++i) {
    models.push_back(std::make_unique<kivo::CNNForward>(1, 1));
    if (!models.back()->LoadModelStructure(structure) || !models.back()->SetModelWeights(shared))
      return 1;
    rss.push_back(ResidentMB());
  }
  std::printf("shared object: +%.1f MB (weights and packed buffer)\n", after_create - base);
  std::printf(
      "1 shared instance: %.1f MB above start; 8 shared instances: %.1f MB (+%.1f MB for 7 more)\n",
      rss[0] - base, rss[7] - base, rss[7] - rss[0]);
  // The instances go before the weights they are bound to; rss keeps their readings for the final
  // comparison.
  models.clear();
  kivo::DestroyThreadSharedWeight(shared);

  const double before_private = ResidentMB();
  std::vector<std::unique_ptr<kivo::CNNForward>> priv;
  for (int i = 0; i < 2; ++i) {
    priv.push_back(std::make_unique<kivo::CNNForward>(1, 1));
    if (!priv.back()->LoadModelStructure(structure) ||
        !priv.back()->LoadModelWeights(weights, true))
      return 1;
  }
  // Averages two instances; the figure for eight is extrapolated from this, not measured.
  const double per_private = (ResidentMB() - before_private) / 2;
  std::printf(
      "private instance: %.1f MB each; 8 private would hold %.1f MB, 8 shared hold %.1f MB (%.1fx "
      "less)\n",
      per_private, 8 * per_private, rss[7] - base, 8 * per_private / (rss[7] - base));
  std::remove(structure.c_str());
  std::remove(weights.c_str());
  return 0;
}

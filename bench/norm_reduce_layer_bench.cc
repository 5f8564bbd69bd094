// The reduce, argmax, PReLU and scale layers called as the graph calls
// them (planned, then Forward on a ready input), in GB/s of input: the
// reductions in float32 and int8 over the shapes of norm_reduce_bench,
// every operation; PReLU and scale on [1, 64, 112, 112] and on [64, 1024]
// (one element per channel). bench/norm_reduce_layer_torch.py measures
// PyTorch and numpy on the same cases and, given the build directory, runs
// this binary between its rounds for the ratio table:
//   taskset -c 3 env OMP_NUM_THREADS=1 /usr/bin/python3 \
//     bench/norm_reduce_layer_torch.py build/release
// With --dump=DIR it only writes the PReLU and scale cases' input, weights
// and output there as raw float32 (DIR/prelu_64x1024_x.f32, ..._w, ..._y),
// for the script to check against F.prelu and a * x + b.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "runtime/config_parser.h"
#include "runtime/layer.h"
#include "runtime/layer_factory.h"
#include "runtime/mempool.h"

namespace {

using kivo_bench::RandomFloats;

// A whole tensor and the dim that is reduced.
struct ReduceShape {
  const char* name;
  std::vector<int32_t> dims;
  int axis;
};
const ReduceShape kReduceShapes[] = {{"1x256x1024_dim1", {1, 256, 1024}, 1},
                                     {"1x256x1024_dim2", {1, 256, 1024}, 2},
                                     {"1024x256_last", {1024, 256}, 1},
                                     {"row_2^20", {1 << 20}, 0}};
const char* const kOps[] = {"sum", "mean", "max", "min", "prod", "all", "argmax"};

struct MapCase {
  const char* name;
  std::vector<int32_t> dims;
};
const MapCase kMapCases[] = {{"1x64x112x112", {1, 64, 112, 112}}, {"64x1024", {64, 1024}}};

// One layer, planned and ready, as the graph would hold it.
struct KivoLayer {
  KivoLayer(const std::string& line, const std::vector<int32_t>& dims, kivo::DataType dtype) {
    kivo::ConfigParser record;
    record.Parse("1 l in(x) out(l) " + line);
    layer.reset(kivo::LayerFactory::CreateLayer(record.get_LAYER_TYPE_E()));
    ok = layer && layer->ParseParams(record);
    if (!ok) return;
    weights = RandomFloats(layer->GetWeightsSize(), 1);
    layer->SetWeights(weights.data());
    const kivo::ShapeType shape = kivo::MakeShape(dims);
    ok = layer->Init() && input.Create(shape, dtype, nullptr);
    if (!ok) return;
    std::mt19937 rng(2);
    if (dtype == kivo::kDataTypeInt8) {
      for (int64_t i = 0; i < input.numel(); ++i) input.ptr<int8_t>()[i] = int8_t(rng());
    } else {
      const std::vector<float> x = RandomFloats(size_t(input.numel()), 3);
      std::memcpy(input.data, x.data(), x.size() * sizeof(float));
    }
    opt.pool = &pool;
    opt.pre = &pre;
    ok = layer->InitMaxOutput(input, output, opt) && pre.InitAlloc() == 0 && Run();
  }
  bool Run() {
    pre.Reset();
    pre.BeginLayer(0);
    return layer->Forward(input, output, opt);
  }
  std::unique_ptr<kivo::Layer> layer;
  std::vector<float> weights;
  kivo::Tensor input, output;
  kivo::PoolAllocator pool;
  kivo::PreAllocator pre;
  kivo::LayerOption opt;
  bool ok = false;
};

void BM_Layer(benchmark::State& state, std::string line, std::vector<int32_t> dims,
              kivo::DataType dtype) {
  KivoLayer k(line, dims, dtype);
  if (!k.ok) return state.SkipWithError("layer setup or run failed");
  for (auto _ : state) {
    k.Run();
    benchmark::ClobberMemory();
  }
  state.counters["GB/s"] =
      benchmark::Counter(double(k.input.numel()) * double(k.input.element_size()) * 1e-9,
                         benchmark::Counter::kIsIterationInvariantRate);
}

std::string MapRecord(const std::string& type, const MapCase& c) {
  if (type == "prelu") return "prelu channels(" + std::to_string(c.dims[1]) + ")";
  std::string rest;
  for (size_t i = 1; i < c.dims.size(); ++i) rest += (i > 1 ? " " : "") + std::to_string(c.dims[i]);
  return "scale input(" + rest + ")";
}

bool WriteFloats(const std::string& path, const float* p, int64_t n) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(p, sizeof(float), size_t(n), f) == size_t(n);
  return std::fclose(f) == 0 && ok;
}

// The PReLU and scale cases' input, weights and output, for the script's
// check against PyTorch.
int Dump(const std::string& dir) {
  for (const char* type : {"prelu", "scale"})
    for (const MapCase& c : kMapCases) {
      KivoLayer k(MapRecord(type, c), c.dims, kivo::kDataTypeFloat32);
      const std::string base = dir + "/" + type + "_" + c.name;
      if (!k.ok || !WriteFloats(base + "_x.f32", k.input.ptr<float>(), k.input.numel()) ||
          !WriteFloats(base + "_w.f32", k.weights.data(), int64_t(k.weights.size())) ||
          !WriteFloats(base + "_y.f32", k.output.ptr<float>(), k.output.numel())) {
        std::fprintf(stderr, "dump of %s failed\n", base.c_str());
        return 1;
      }
    }
  return 0;
}

std::string ReduceRecord(const std::string& op, const ReduceShape& s) {
  // "reduce_batch" 1 counts the axis in the whole shape; argmax counts it
  // from the dim after the first.
  if (op == "argmax") return "argmax axis(" + std::to_string(s.axis - 1) + ")";
  return "reduce reduce_batch(1) axis(" + std::to_string(s.axis) + ") subtype(" + op + ")";
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--dump=", 7) == 0) return Dump(argv[i] + 7);
  for (kivo::DataType dtype : {kivo::kDataTypeFloat32, kivo::kDataTypeInt8})
    for (const char* op : kOps)
      for (const ReduceShape& s : kReduceShapes) {
        const std::string key =
            std::string("kivo_") + op + (dtype == kivo::kDataTypeInt8 ? "_i8/" : "_f32/") + s.name;
        benchmark::RegisterBenchmark(key.c_str(), BM_Layer, ReduceRecord(op, s), s.dims, dtype)
            ->MinTime(0.1);
      }
  for (const char* type : {"prelu", "scale"})
    for (const MapCase& c : kMapCases)
      benchmark::RegisterBenchmark((std::string("kivo_") + type + "/" + c.name).c_str(), BM_Layer,
                                   MapRecord(type, c), c.dims, kivo::kDataTypeFloat32)
          ->MinTime(0.1);
  kivo_bench::BestOfReporter reporter("GB/s");
  return kivo_bench::RunBenchmarks(argc, argv, &reporter);
}

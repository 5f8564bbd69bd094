#include "tests/support/test_layers.h"

#include <cstring>

#include "runtime/layer_factory.h"

namespace kivo_test {
namespace {

using kivo::ConfigParser;
using kivo::Layer;
using kivo::LayerOption;
using kivo::Tensor;

class CopyLayer : public Layer {
 public:
  bool ParseParams(ConfigParser& r) override {
    Layer::ParseParams(r);
    single_io = true;
    output_shapes.assign(1, DeclaredShape(r.get_input()));
    if (!r.get_input().empty()) input_shapes.assign(1, DeclaredShape(r.get_input()));
    return true;
  }
  bool InitMaxOutput(const Tensor& in, Tensor& out, const LayerOption& opt) override {
    return out.Create(in.shape, kivo::kDataTypeFloat32, opt.pool);
  }
  bool Forward(const Tensor& in, Tensor& out, const LayerOption& opt) override {
    if (!out.Create(in.shape, kivo::kDataTypeFloat32, opt.pool)) return false;
    for (int64_t i = 0; i < in.numel(); ++i) out.ptr<float>()[i] = in.ptr<float>()[i] + 1.0f;
    return true;
  }
};

class SumLayer : public Layer {
 public:
  bool ParseParams(ConfigParser& r) override {
    Layer::ParseParams(r);
    output_shapes.assign(1, DeclaredShape(r.get_output()));
    return true;
  }
  bool InitMaxOutput(std::vector<Tensor*>& in, std::vector<Tensor*>& out,
                     const LayerOption& opt) override {
    return Forward(in, out, opt);
  }
  bool Forward(std::vector<Tensor*>& in, std::vector<Tensor*>& out,
               const LayerOption& opt) override {
    if (in.empty()) return out[0]->Create(kivo::MakeShape({1}), kivo::kDataTypeFloat32, opt.pool);
    if (!out[0]->Create(in[0]->shape, kivo::kDataTypeFloat32, opt.pool)) return false;
    float* o = out[0]->ptr<float>();
    for (int64_t i = 0; i < in[0]->numel(); ++i) {
      o[i] = 0;
      for (Tensor* t : in)
        if (t->data) o[i] += t->ptr<float>()[i % t->numel()];
    }
    return true;
  }
};

class SplitLayer : public Layer {
 public:
  bool ParseParams(ConfigParser& r) override {
    Layer::ParseParams(r);
    output_shapes = {DeclaredShape({2}), DeclaredShape({3})};
    input_shapes.assign(1, DeclaredShape({5}));
    return true;
  }
  bool InitMaxOutput(std::vector<Tensor*>& in, std::vector<Tensor*>& out,
                     const LayerOption& opt) override {
    return Forward(in, out, opt);
  }
  bool Forward(std::vector<Tensor*>& in, std::vector<Tensor*>& out,
               const LayerOption& opt) override {
    const int32_t b = in[0]->shape.dims[0];
    if (!out[0]->Create(kivo::MakeShape({b, 2}), kivo::kDataTypeFloat32, opt.pool)) return false;
    if (!out[1]->Create(kivo::MakeShape({b, 3}), kivo::kDataTypeFloat32, opt.pool)) return false;
    if (!in[0]->data) return true;
    for (int32_t i = 0; i < b; ++i) {
      std::memcpy(out[0]->ptr<float>() + i * 2, in[0]->ptr<float>() + i * 5, 8);
      std::memcpy(out[1]->ptr<float>() + i * 3, in[0]->ptr<float>() + i * 5 + 2, 12);
    }
    return true;
  }
};

class FailLayer : public CopyLayer {
 public:
  bool Forward(const Tensor&, Tensor&, const LayerOption& opt) override {
    *opt.err = "why";
    return false;
  }
};

class ScratchLayer : public CopyLayer {
 public:
  bool InitMaxOutput(const Tensor& in, Tensor& out, const LayerOption& opt) override {
    PlanFree(opt, PlanScratchTensor(opt, in.shape, kivo::kDataTypeFloat32));
    return CopyLayer::InitMaxOutput(in, out, opt);
  }
  bool Forward(const Tensor& in, Tensor& out, const LayerOption& opt) override {
    Tensor scratch;
    if (!TakeScratchTensor(opt, in.shape, kivo::kDataTypeFloat32, scratch)) return false;
    for (int64_t i = 0; i < in.numel(); ++i) scratch.ptr<float>()[i] = in.ptr<float>()[i] * 2;
    if (!out.Create(in.shape, kivo::kDataTypeFloat32, opt.pool)) return false;
    std::memcpy(out.data, scratch.data, in.numel() * 4);
    return true;
  }
};

class WeightsLayer : public Layer {
 public:
  bool ParseParams(ConfigParser& r) override {
    Layer::ParseParams(r);
    const auto k = r.get_kernel();
    n = k.empty() ? 0 : k[0];
    output_shapes.assign(1, kivo::MakeShape({1, n > 0 ? n : 1}));
    return true;
  }
  uint64_t GetWeightsSize() override { return n > 0 ? static_cast<uint64_t>(n) : 0; }
  bool InitMaxOutput(std::vector<Tensor*>& in, std::vector<Tensor*>& out,
                     const LayerOption& opt) override {
    return Forward(in, out, opt);
  }
  bool Forward(std::vector<Tensor*>&, std::vector<Tensor*>& out, const LayerOption& opt) override {
    if (!out[0]->Create(kivo::MakeShape({1, n}), kivo::kDataTypeFloat32, opt.pool)) return false;
    if (n) std::memcpy(out[0]->data, weights, n * 4);
    return true;
  }
  int n = 0;
};

template <typename T>
Layer* Make() {
  return new T();
}

const std::pair<const char*, kivo::LayerCreator> kTestTypes[] = {
    {"t_copy", &Make<CopyLayer>},       {"t_sum", &Make<SumLayer>},
    {"t_split", &Make<SplitLayer>},     {"t_fail", &Make<FailLayer>},
    {"t_scratch", &Make<ScratchLayer>}, {"t_weights", &Make<WeightsLayer>},
};

}  // namespace

ScopedTestLayers::ScopedTestLayers() {
  for (const auto& t : kTestTypes) kivo::GetLayerCreator()[t.first] = t.second;
}

ScopedTestLayers::~ScopedTestLayers() {
  for (const auto& t : kTestTypes) kivo::GetLayerCreator().erase(t.first);
}

}  // namespace kivo_test

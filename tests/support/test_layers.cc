/*
 * Six small layers, hidden in an unnamed namespace, are put into the shared creator map while a
 * ScopedTestLayers lives and are erased when it goes. ParseParams records the declared shapes,
 * InitMaxOutput creates the outputs through CreateOutput, and Forward first reshapes them through
 * ReshapeOutput and then fills them. The steps must run in that order, since Forward writes into
 * memory that planning set up. FailLayer and ScratchLayer inherit parsing from CopyLayer and
 * change just the later steps.
 */
#include "tests/support/test_layers.h"

#include <cstring>

#include "runtime/layer_factory.h"

namespace kivo_test {
namespace {

using kivo::ConfigParser;
using kivo::Layer;
using kivo::LayerOption;
using kivo::Tensor;

// Each type follows the layer contract as a real layer would: planning
// creates the outputs at their largest and plans the scratch, a run
// reshapes the outputs in place and takes the scratch it planned.

class CopyLayer : public Layer {
 public:
  bool ParseParams(ConfigParser& r) override {
    Layer::ParseParams(r);
    single_io = true;
    output_shapes.assign(1, DeclaredShape(r.get_input()));
    // The output always gets one declared shape, while an empty "input" leaves input_shapes
    // untouched.
    if (!r.get_input().empty()) input_shapes.assign(1, DeclaredShape(r.get_input()));
    return true;
  }
  bool InitMaxOutput(const Tensor& in, Tensor& out, const LayerOption& opt) override {
    return CreateOutput(0, out, in.shape, kivo::kDataTypeFloat32, opt);
  }
  bool Forward(const Tensor& in, Tensor& out, const LayerOption&) override {
    if (!ReshapeOutput(0, out, in.shape, kivo::kDataTypeFloat32)) return false;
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
    return CreateOutput(0, *out[0], Shape(in), kivo::kDataTypeFloat32, opt);
  }
  bool Forward(std::vector<Tensor*>& in, std::vector<Tensor*>& out, const LayerOption&) override {
    if (!ReshapeOutput(0, *out[0], Shape(in), kivo::kDataTypeFloat32)) return false;
    float* o = out[0]->ptr<float>();
    for (int64_t i = 0; i < out[0]->numel() && !in.empty(); ++i) {
      o[i] = 0;
      // Inputs with fewer elements than the output repeat: against 6 output elements, an input of
      // 2 supplies elements 0, 1, 0, 1, 0, 1. Inputs without data add nothing.
      for (Tensor* t : in)
        if (t->data) o[i] += t->ptr<float>()[i % t->numel()];
    }
    return true;
  }

 private:
  // Planning and running both ask here, so they agree on the shape: the first input's, or {1} when
  // there are no inputs.
  static kivo::ShapeType Shape(const std::vector<Tensor*>& in) {
    return in.empty() ? kivo::MakeShape({1}) : in[0]->shape;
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
    const int32_t b = in[0]->shape.dims[0];
    return CreateOutput(0, *out[0], kivo::MakeShape({b, 2}), kivo::kDataTypeFloat32, opt) &&
           CreateOutput(1, *out[1], kivo::MakeShape({b, 3}), kivo::kDataTypeFloat32, opt);
  }
  bool Forward(std::vector<Tensor*>& in, std::vector<Tensor*>& out, const LayerOption&) override {
    const int32_t b = in[0]->shape.dims[0];
    if (!ReshapeOutput(0, *out[0], kivo::MakeShape({b, 2}), kivo::kDataTypeFloat32) ||
        !ReshapeOutput(1, *out[1], kivo::MakeShape({b, 3}), kivo::kDataTypeFloat32))
      return false;
    // Each row of 5 floats is cut after the second, and 8 and 12 are the byte sizes of 2 and 3
    // floats. Row 1 reads from floats 5 and 7 and writes at 2 and 3.
    for (int32_t i = 0; i < b; ++i) {
      std::memcpy(out[0]->ptr<float>() + i * 2, in[0]->ptr<float>() + i * 5, 8);
      std::memcpy(out[1]->ptr<float>() + i * 3, in[0]->ptr<float>() + i * 5 + 2, 12);
    }
    return true;
  }
};

// Planning succeeds as in CopyLayer, so a graph gets as far as running before the error appears.
// opt.err is dereferenced unchecked and must point to a string.
class FailLayer : public CopyLayer {
 public:
  bool Forward(const Tensor&, Tensor&, const LayerOption& opt) override {
    *opt.err = "why";
    return false;
  }
};

// Doubles its input through a scratch tensor of the input's shape.
class ScratchLayer : public CopyLayer {
 public:
  bool InitMaxOutput(const Tensor& in, Tensor& out, const LayerOption& opt) override {
    // If the scratch cannot be planned, the output is not created either.
    return PlanScratch(opt, Scratch(in)) && CopyLayer::InitMaxOutput(in, out, opt);
  }
  bool Forward(const Tensor& in, Tensor& out, const LayerOption& opt) override {
    if (!ReshapeOutput(0, out, in.shape, kivo::kDataTypeFloat32)) return false;
    // The list must match the one given to PlanScratch; slot 0 below is its single tensor.
    kivo::ScratchTaker take(opt, Scratch(in));
    Tensor scratch;
    if (!take.TensorAt(0, in.shape, kivo::kDataTypeFloat32, scratch)) return false;
    for (int64_t i = 0; i < in.numel(); ++i) scratch.ptr<float>()[i] = in.ptr<float>()[i] * 2;
    std::memcpy(out.data, scratch.data, in.numel() * 4);
    return true;
  }

 private:
  static kivo::ScratchList Scratch(const Tensor& in) {
    return kivo::ScratchList().AddTensor(in.shape, kivo::kDataTypeFloat32);
  }
};

class WeightsLayer : public Layer {
 public:
  bool ParseParams(ConfigParser& r) override {
    Layer::ParseParams(r);
    const auto k = r.get_kernel();
    // A missing "kernel" counts as 0. The declared shape then still has one column, though no
    // weights are asked for.
    n = k.empty() ? 0 : k[0];
    output_shapes.assign(1, kivo::MakeShape({1, n > 0 ? n : 1}));
    return true;
  }
  uint64_t GetWeightsSize() override { return n > 0 ? static_cast<uint64_t>(n) : 0; }
  bool InitMaxOutput(std::vector<Tensor*>&, std::vector<Tensor*>& out,
                     const LayerOption& opt) override {
    // The weights are copied at planning too, so the output already holds its values before the
    // first Forward.
    return CreateOutput(0, *out[0], kivo::MakeShape({1, n}), kivo::kDataTypeFloat32, opt) &&
           Copy(*out[0]);
  }
  bool Forward(std::vector<Tensor*>&, std::vector<Tensor*>& out, const LayerOption&) override {
    return ReshapeOutput(0, *out[0], kivo::MakeShape({1, n}), kivo::kDataTypeFloat32) &&
           Copy(*out[0]);
  }
  int n = 0;

 private:
  bool Copy(Tensor& out) const {
    // n counts floats, hence the 4 bytes each. With n at 0, weights is not read.
    if (n > 0) std::memcpy(out.data, weights, n * 4);
    return true;
  }
};

// Gives each type a plain function whose address fits the creator table; the caller receives the
// new object.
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

// Erasing by name does not bring back an entry that the constructor replaced, so an inner scope's
// end also removes the types of an outer one.
ScopedTestLayers::~ScopedTestLayers() {
  for (const auto& t : kTestTypes) kivo::GetLayerCreator().erase(t.first);
}

}  // namespace kivo_test

// The layer contract's base behaviours, its scratch helpers and the registry.
#include "runtime/layer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "layers/const_layer.h"
#include "layers/fill_layer.h"
#include "layers/input_layer.h"
#include "runtime/layer_factory.h"
#include "tests/support/model_util.h"

namespace kivo {
namespace {

std::vector<int32_t> Dims(const ShapeType& s) {
  return std::vector<int32_t>(s.dims, s.dims + s.ndim);
}

// A base layer that takes `size` floats and records its single-form calls.
class ProbeLayer : public Layer {
 public:
  explicit ProbeLayer(uint64_t size = 0, bool single_result = true)
      : size_(size), single_result_(single_result) {}
  using Layer::InitMaxOutput;
  uint64_t GetWeightsSize() override { return size_; }
  bool InitMaxOutput(const Tensor& in, Tensor& out, const LayerOption&) override {
    seen_in = &in;
    seen_out = &out;
    return single_result_;
  }
  const Tensor* seen_in = nullptr;
  const Tensor* seen_out = nullptr;

 private:
  uint64_t size_;
  bool single_result_;
};

TEST(LayerTest, FreshLayerIsEmpty) {
  Layer l;
  EXPECT_FALSE(l.single_io);
  EXPECT_FALSE(l.accepts_empty);
  EXPECT_TRUE(l.weights_name.empty() && l.weight_dtype.empty() && l.layer_name.empty() &&
              l.layer_type.empty() && l.subtype.empty());
  EXPECT_EQ(l.id, 0);
  EXPECT_TRUE(l.input_node_map.empty() && l.input_shapes.empty() && l.output_shapes.empty());
  EXPECT_EQ(l.weights, nullptr);
  EXPECT_EQ(l.raw_weights, nullptr);
  EXPECT_EQ(l.dynamic_weights, nullptr);
  EXPECT_EQ(l.share_pool, nullptr);
  EXPECT_EQ(l.private_pool.block_count(), 0u);
  EXPECT_EQ(l.GetWeightsSize(), 0u);
  EXPECT_EQ(l.GetPackedWeightsSize(), 0u);
  EXPECT_TRUE(l.Init());
  EXPECT_TRUE(l.Destroy());
  EXPECT_TRUE(l.CommitWeights());
  ConfigParser record;
  EXPECT_EQ(l.ParseSubLayer(record), nullptr);
  LayerOption opt;
  EXPECT_EQ(opt.pool, nullptr);
  EXPECT_EQ(opt.pre, nullptr);
  EXPECT_EQ(opt.num, 1);
  EXPECT_EQ(opt.err, nullptr);
}

TEST(LayerTest, ParseParamsReadsCommonKeys) {
  struct Case {
    const char* record;
    const char* weight_dtype;
    int64_t id;
  };
  const Case cases[] = {
      {"7 conv1 in(x) out(y) data weight(w1) subtype(sub) weight_dtype(int8)", "int8", 7},
      {"-3 conv1 in(x) out(y) data weight(w1) subtype(sub)", "float32", -3},
      {"{\"id\":\"2\",\"name\":\"conv1\",\"in\":\"x\",\"out\":\"y\",\"LAYER_TYPE_E\":\"data\","
       "\"weight\":\"w1\",\"subtype\":\"sub\",\"weight_dtype\":\"\"}",
       "float32", 2},
  };
  for (const Case& c : cases) {
    ConfigParser record;
    ASSERT_TRUE(record.Parse(c.record)) << c.record;
    Layer l;
    l.single_io = true;
    l.output_shapes.push_back(MakeShape({-1, 2}));
    ASSERT_TRUE(l.ParseParams(record)) << c.record;
    EXPECT_EQ(l.layer_name, "conv1") << c.record;
    EXPECT_EQ(l.GetLayerName(), "conv1");
    EXPECT_EQ(l.layer_type, "data");
    EXPECT_EQ(l.GetLayerType(), "data");
    EXPECT_EQ(l.GetSubtype(), "sub");
    EXPECT_EQ(l.GetWeightsName(), "w1");
    EXPECT_EQ(l.weight_dtype, c.weight_dtype) << c.record;
    EXPECT_EQ(l.id, c.id) << c.record;
    // Flags and shapes are left alone.
    EXPECT_TRUE(l.single_io);
    EXPECT_EQ(l.output_shapes.size(), 1u);
  }
}

TEST(LayerTest, DeclaredShape) {
  struct Case {
    std::vector<int> list;
    std::vector<int32_t> shape;
  };
  const Case cases[] = {
      {{}, {-1}},
      {{3, 32, 32}, {-1, 3, 32, 32}},
      {{5}, {-1, 5}},
      {{1, 2, 3, 4, 5}, {-1, 1, 2, 3, 4, 5}},
      {{1, 2, 3, 4, 5, 6}, {-1}},
      {{0, -2}, {-1, 0, -2}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Dims(Layer::DeclaredShape(c.list)), c.shape) << c.list.size() << " values";
}

TEST(LayerTest, BaseForwardAndListInitMaxOutput) {
  Tensor in, out;
  std::vector<Tensor*> ins{&in}, outs{&out}, none;
  LayerOption opt;
  Layer base;
  EXPECT_FALSE(base.Forward(ins, outs, opt));
  EXPECT_FALSE(base.Forward(in, out, opt));
  EXPECT_FALSE(base.InitMaxOutput(in, out, opt));
  EXPECT_FALSE(base.InitMaxOutput(ins, outs, opt));

  for (bool result : {true, false}) {
    ProbeLayer probe(0, result);
    EXPECT_FALSE(probe.InitMaxOutput(ins, outs, opt));  // not single_io
    EXPECT_EQ(probe.seen_in, nullptr);
    probe.single_io = true;
    EXPECT_EQ(probe.InitMaxOutput(ins, outs, opt), result);
    EXPECT_EQ(probe.seen_in, &in);
    EXPECT_EQ(probe.seen_out, &out);
    EXPECT_FALSE(probe.InitMaxOutput(none, outs, opt));
    EXPECT_FALSE(probe.InitMaxOutput(ins, none, opt));
  }
}

TEST(LayerTest, InputNodeMapAndNames) {
  Layer a, b;
  a.layer_name = "a";
  Layer::NodeMap map{{&a, 0}, {&a, 2}};
  EXPECT_TRUE(b.SetInputNodeMap(map));
  EXPECT_EQ(b.GetInputNodeMap(), map);
  b.PrintLayerInfo();  // builds its text and drops it
  std::string name = "wn";
  b.SetWeightsName(name);
  EXPECT_EQ(b.GetWeightsName(), "wn");
}

TEST(LayerTest, DynamicWeightsWithoutWeights) {
  ProbeLayer l(0);
  float w[2] = {1, 2};
  l.SetWeights(w);
  EXPECT_TRUE(l.EnableDynamicWeights());
  EXPECT_EQ(l.GetWeights(), w);
  EXPECT_EQ(l.dynamic_weights, nullptr);
  EXPECT_EQ(l.private_pool.block_count(), 0u);
}

TEST(LayerTest, DynamicWeightsCopyAndFollowNewArrays) {
  ProbeLayer l(3);
  // Not bound yet: no copy can be made.
  EXPECT_FALSE(l.EnableDynamicWeights());
  EXPECT_EQ(l.dynamic_weights, nullptr);
  float w1[3] = {1, 2, 3};
  l.SetWeights(w1);
  EXPECT_EQ(l.GetWeights(), w1);
  EXPECT_EQ(l.GetRawWeights(), w1);
  ASSERT_TRUE(l.EnableDynamicWeights());
  float* copy = l.GetWeights();
  ASSERT_NE(copy, w1);
  EXPECT_EQ(copy, l.dynamic_weights);
  EXPECT_EQ(std::vector<float>(copy, copy + 3), (std::vector<float>{1, 2, 3}));
  // A second call changes nothing.
  copy[0] = 9;
  ASSERT_TRUE(l.EnableDynamicWeights());
  EXPECT_EQ(l.GetWeights(), copy);
  EXPECT_EQ(copy[0], 9);
  EXPECT_EQ(l.private_pool.block_count(), 1u);
  // A new binding refreshes the private copy.
  float w2[3] = {4, 5, 6};
  l.SetWeights(w2);
  EXPECT_EQ(l.GetWeights(), copy);
  EXPECT_EQ(l.GetRawWeights(), w2);
  EXPECT_EQ(std::vector<float>(copy, copy + 3), (std::vector<float>{4, 5, 6}));
  EXPECT_EQ(w1[0], 1);  // the earlier array is not written
}

TEST(LayerTest, DynamicWeightsAllocationFailure) {
  ProbeLayer l(4);
  float w[4] = {1, 2, 3, 4};
  l.SetWeights(w);
  {
    kivo_test::MallocFailer fail(0);
    EXPECT_FALSE(l.EnableDynamicWeights());
  }
  EXPECT_EQ(l.GetWeights(), w);
  EXPECT_EQ(l.dynamic_weights, nullptr);
}

TEST(LayerTest, GetTensorIdx) {
  Layer l;
  std::pair<uint64_t, uint64_t> r{0, 0};
  EXPECT_EQ(l.GetTensorIdx(r), -1);  // no outputs
  // Outputs laid end to end: [-1, 2] is 0..1, [-1, 3] is 2..4, [2, 2] is 5..8
  // (a leading dim other than -1 counts).
  l.output_shapes = {MakeShape({-1, 2}), MakeShape({-1, 3}), MakeShape({2, 2})};
  struct Case {
    uint64_t first, last;
    int idx;
  };
  const uint64_t hi = uint64_t{1} << 32;
  const Case cases[] = {
      {0, 1, 0},  {2, 4, 1},  {5, 8, 2},       {0, 4, -1},     {1, 2, -1},
      {0, 0, -1}, {5, 9, -1}, {hi, hi + 1, 0}, {hi + 2, 4, 1},  // low 32 bits compare
  };
  for (const Case& c : cases) {
    r = {c.first, c.last};
    EXPECT_EQ(l.GetTensorIdx(r), c.idx) << c.first << ".." << c.last;
  }
}

// --- scratch helpers -------------------------------------------------------

TEST(LayerScratchTest, PlanCoversTheCountWord) {
  struct Case {
    std::vector<int32_t> dims;
    DataType dtype;
    uint64_t planned;
  };
  const Case cases[] = {
      {{16}, kDataTypeFloat32, 128},   // 64 bytes + 4 no longer fit in 64
      {{2, 3}, kDataTypeFloat32, 64},  // 24 + 4
      {{15}, kDataTypeFloat32, 64},    // 60 + 4
      {{}, kDataTypeInt8, 64},
      {{0}, kDataTypeFloat32, 64},  // an empty tensor still carries its count
  };
  for (const Case& c : cases) {
    PreAllocator pre;
    LayerOption opt;
    opt.pre = &pre;
    const ShapeType s = MakeShape(c.dims);
    EXPECT_EQ(Layer::ScratchTensorBytes(s, c.dtype),
              static_cast<uint64_t>(ShapeCount(s)) * DataTypeSize(c.dtype) + 4);
    pre.BeginPlanning();
    pre.BeginLayer(0);
    const uint64_t token = Layer::PlanScratchTensor(opt, s, c.dtype);
    EXPECT_EQ(token, c.planned) << c.dims.size();
    Layer::PlanFree(opt, token);
    ASSERT_EQ(pre.InitAlloc(), 0);
    pre.Reset();
    pre.BeginLayer(0);
    {
      Tensor t;
      ASSERT_TRUE(Layer::TakeScratchTensor(opt, s, c.dtype, t)) << c.planned;
      EXPECT_EQ(t.data, pre.arena_base());
      EXPECT_EQ(t.allocator, &pre);
      EXPECT_EQ(Dims(t.shape), c.dims);
      EXPECT_GT(pre.top(), 0u);
    }
    // Releasing the tensor gives its slice back.
    EXPECT_EQ(pre.top(), 0u);
  }
}

TEST(LayerScratchTest, PlanningOnlyTheElementsFailsCleanly) {
  PreAllocator pre;
  LayerOption opt;
  opt.pre = &pre;
  pre.BeginPlanning();
  pre.BeginLayer(0);
  Layer::PlanFree(opt, Layer::PlanScratch(opt, 16 * sizeof(float)));
  ASSERT_EQ(pre.InitAlloc(), 0);
  pre.Reset();
  pre.BeginLayer(0);
  Tensor t;
  EXPECT_FALSE(Layer::TakeScratchTensor(opt, MakeShape({16}), kDataTypeFloat32, t));
  EXPECT_EQ(t.data, nullptr);
  EXPECT_EQ(pre.top(), 0u);
}

TEST(LayerScratchTest, RawScratchAndMissingArena) {
  PreAllocator pre;
  LayerOption opt;
  opt.pre = &pre;
  pre.BeginPlanning();
  pre.BeginLayer(0);
  const uint64_t a = Layer::PlanScratch(opt, 100);
  const uint64_t b = Layer::PlanScratch(opt, 1);
  EXPECT_EQ(a, 128u);
  EXPECT_EQ(b, 64u);
  Layer::PlanFree(opt, b);
  Layer::PlanFree(opt, a);
  ASSERT_EQ(pre.InitAlloc(), 0);
  pre.Reset();
  pre.BeginLayer(0);
  void* p = Layer::TakeScratch(opt, 100);
  void* q = Layer::TakeScratch(opt, 1);
  EXPECT_EQ(p, pre.arena_base());
  EXPECT_EQ(q, pre.arena_base() + 128);
  Layer::GiveBackScratch(opt, q);
  Layer::GiveBackScratch(opt, p);
  Layer::GiveBackScratch(opt, nullptr);
  EXPECT_EQ(pre.top(), 0u);

  // Without an arena nothing is planned or taken.
  LayerOption bare;
  EXPECT_EQ(Layer::PlanScratch(bare, 64), 0u);
  EXPECT_EQ(Layer::PlanScratchTensor(bare, MakeShape({4}), kDataTypeFloat32), 0u);
  EXPECT_EQ(Layer::TakeScratch(bare, 64), nullptr);
  Tensor t;
  EXPECT_FALSE(Layer::TakeScratchTensor(bare, MakeShape({4}), kDataTypeFloat32, t));
  Layer::PlanFree(bare, 64);
  Layer::GiveBackScratch(bare, p);
}

TEST(LayerScratchTest, OversizedTensorIsNotPlanned) {
  PreAllocator pre;
  LayerOption opt;
  opt.pre = &pre;
  EXPECT_EQ(Layer::ScratchTensorBytes(MakeShape({65536, 32768}), kDataTypeFloat32), 0u);
  EXPECT_EQ(Layer::ScratchTensorBytes(MakeShape({-1, 3}), kDataTypeFloat32), 0u);
  EXPECT_EQ(Layer::PlanScratchTensor(opt, MakeShape({65536, 32768}), kDataTypeFloat32), 0u);
  EXPECT_EQ(pre.top(), 0u);
  EXPECT_EQ(pre.planned_peak(), 0u);
}

// --- registry --------------------------------------------------------------

TEST(LayerRegistryTest, CurrentTypesExist) {
  struct Case {
    const char* type;
    bool (*is)(Layer*);
  };
  const Case cases[] = {
      {"data", [](Layer* l) { return dynamic_cast<InputLayer*>(l) != nullptr; }},
      {"const", [](Layer* l) { return dynamic_cast<ConstLayer*>(l) != nullptr; }},
      {"fill", [](Layer* l) { return dynamic_cast<FillLayer*>(l) != nullptr; }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GetLayerCreator().count(c.type), 1u) << c.type;
    Layer* a = LayerFactory::CreateLayer(c.type);
    Layer* b = LayerFactory::CreateLayer(c.type);
    ASSERT_NE(a, nullptr) << c.type;
    EXPECT_TRUE(c.is(a)) << c.type;
    EXPECT_NE(a, b);
    // Nothing is read from a record at creation.
    EXPECT_TRUE(a->layer_type.empty()) << c.type;
    EXPECT_TRUE(a->output_shapes.empty()) << c.type;
    delete a;
    delete b;
  }
}

TEST(LayerRegistryTest, LookupsNeverInsert) {
  const size_t before = GetLayerCreator().size();
  // Activation names that are not layer types, case variants, blanks, and
  // names of no type at all.
  for (const char* name : {"Relu", "", "gelu", "abs", "none", "DATA", "data ", " const",
                           "nosuchtype", "Layer_data", "fil"}) {
    EXPECT_EQ(LayerFactory::CreateLayer(name), nullptr) << name;
    EXPECT_EQ(GetLayerCreator().count(name), 0u) << name;
  }
  EXPECT_EQ(GetLayerCreator().size(), before);
  for (const auto& entry : GetLayerCreator()) EXPECT_NE(entry.second, nullptr) << entry.first;
}

TEST(LayerRegistryTest, FreshEmbeddedTensors) {
  FillLayer* fill = dynamic_cast<FillLayer*>(LayerFactory::CreateLayer("fill"));
  ASSERT_NE(fill, nullptr);
  EXPECT_EQ(fill->fill_value.data, nullptr);
  EXPECT_EQ(fill->fill_value.ref_count, nullptr);
  EXPECT_EQ(fill->fill_value.device.device_type, 1);
  EXPECT_EQ(fill->fill_value.device.device_id, 0);
  EXPECT_EQ(fill->fill_dtype, kDataTypeUnknown);
  EXPECT_EQ(fill->fill_esize, 0u);
  EXPECT_FALSE(fill->single_io);
  EXPECT_EQ(fill->weights, nullptr);
  delete fill;
  ConstLayer* c = dynamic_cast<ConstLayer*>(LayerFactory::CreateLayer("const"));
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->const_tensor.data, nullptr);
  EXPECT_EQ(c->const_tensor.device.device_type, 1);
  EXPECT_EQ(c->const_tensor.strides.ndim, 0u);
  delete c;
}

}  // namespace
}  // namespace kivo

// The layer contract's base behaviours, its scratch helpers and the registry.
#include "runtime/layer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <typeinfo>
#include <cstring>
#include <string>
#include <vector>

#include "layers/activation_layer.h"
#include "layers/argmax_layer.h"
#include "layers/binary_layer.h"
#include "layers/concat_layer.h"
#include "layers/const_layer.h"
#include "layers/conv3d_layer.h"
#include "layers/conv_layer.h"
#include "layers/conv_transpose_layer.h"
#include "layers/dropout_layer.h"
#include "layers/embedding_lookup_layer.h"
#include "layers/fc_layer.h"
#include "layers/fill_layer.h"
#include "layers/gather_layer.h"
#include "layers/gather_nd_layer.h"
#include "layers/gru_layer.h"
#include "layers/input_layer.h"
#include "layers/layernorm_layer.h"
#include "layers/lstm_layer.h"
#include "layers/matmul_layer.h"
#include "layers/multinomial_layer.h"
#include "layers/one_hot_layer.h"
#include "layers/pad_layer.h"
#include "layers/pooling_layer.h"
#include "layers/prelu_layer.h"
#include "layers/random_layer.h"
#include "layers/reduce_layer.h"
#include "layers/reshape_layer.h"
#include "layers/sample_layer.h"
#include "layers/scale_layer.h"
#include "layers/scatter_nd_layer.h"
#include "layers/sort_layer.h"
#include "layers/split_layer.h"
#include "layers/strided_slice_layer.h"
#include "layers/tensor_scatter_update_layer.h"
#include "layers/tile_layer.h"
#include "layers/transpose_layer.h"
#include "layers/unary_layer.h"
#include "layers/where_layer.h"
#include "runtime/common.h"
#include "runtime/layer_factory.h"
#include "tests/support/model_util.h"

namespace kivo {
namespace {

// Exercises the base Layer through plain instances and a small probe subclass, then the scratch
// memory, output capacity and type registry. Scratch requests go into a ScratchList, are planned
// against a PreAllocator, and are later taken by a ScratchTaker that gives them back when it goes
// out of scope. Planning has to come before InitAlloc, and BeginLayer before a take. Output tests
// create an output first, because reshapes are measured against the bytes recorded for its index.
// Registry tests compare the factory with lists written out here, so a new layer type means
// updating both lists and the counts of 50.
std::vector<int32_t> Dims(const ShapeType& s) {
  return std::vector<int32_t>(s.dims, s.dims + s.ndim);
}

// A base layer that takes `size` floats and records its single-form calls.
class ProbeLayer : public Layer {
 public:
  explicit ProbeLayer(uint64_t size = 0, bool single_result = true)
      : size_(size), single_result_(single_result) {}
  using Layer::InitMaxOutput;
  // The size is a count of floats, not bytes: a probe of size 3 has three floats copied when
  // dynamic weights are enabled.
  uint64_t GetWeightsSize() override { return size_; }
  // Overrides the single-tensor form. Declaring this name would hide the base's list form, so the
  // using-declaration above brings it back for the tests to call.
  bool InitMaxOutput(const Tensor& in, Tensor& out, const LayerOption&) override {
    seen_in = &in;
    seen_out = &out;
    return single_result_;
  }
  // Stays null until the single form runs, which lets a test tell a refusal by the list form from
  // a refusal by the probe itself.
  const Tensor* seen_in = nullptr;
  const Tensor* seen_out = nullptr;

 private:
  uint64_t size_;
  // Returned as is by the single form, so a test can check that the list form passes on both true
  // and false.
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
  // The first two records are in the text form, which leads with the id, and the third is JSON
  // with the id as a string. A missing weight_dtype and an empty one both end up as float32.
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
    // Set to non-default values before parsing, so that a ParseParams which reset the flag or the
    // shapes would be noticed below.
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
  // One to five values are kept behind a leading -1. No values, or six, give just {-1}. The values
  // themselves are not checked, so 0 and -2 pass through.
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
  // A plain Layer implements no computation, so both Forward forms and both InitMaxOutput forms
  // report failure.
  Layer base;
  EXPECT_FALSE(base.Forward(ins, outs, opt));
  EXPECT_FALSE(base.Forward(in, out, opt));
  EXPECT_FALSE(base.InitMaxOutput(in, out, opt));
  EXPECT_FALSE(base.InitMaxOutput(ins, outs, opt));

  // Running with both results shows that the list form returns the single form's answer instead of
  // a fixed value.
  for (bool result : {true, false}) {
    ProbeLayer probe(0, result);
    EXPECT_FALSE(probe.InitMaxOutput(ins, outs, opt));  // not single_io
    EXPECT_EQ(probe.seen_in, nullptr);
    probe.single_io = true;
    EXPECT_EQ(probe.InitMaxOutput(ins, outs, opt), result);
    // The same addresses must arrive, which shows that the first tensor of each list is handed on
    // and not a copy.
    EXPECT_EQ(probe.seen_in, &in);
    EXPECT_EQ(probe.seen_out, &out);
    // An empty list on either side is refused even with single_io set, as there is no first tensor
    // to hand on.
    EXPECT_FALSE(probe.InitMaxOutput(none, outs, opt));
    EXPECT_FALSE(probe.InitMaxOutput(ins, none, opt));
  }
}

TEST(LayerTest, InputNodeMapAndNames) {
  Layer a, b;
  a.layer_name = "a";
  // The same source layer is listed twice, with 0 and 2, and the getter must return a map equal to
  // the one set.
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
  // With zero weights there is nothing to copy, so the call succeeds, the bound array stays in use
  // and the private pool remains empty.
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
  // Enabling moves the layer from the bound array to a copy of its own, so later writes through
  // GetWeights do not reach w1.
  ASSERT_NE(copy, w1);
  EXPECT_EQ(copy, l.dynamic_weights);
  EXPECT_EQ(std::vector<float>(copy, copy + 3), (std::vector<float>{1, 2, 3}));
  // A second call changes nothing.
  copy[0] = 9;
  // The 9 written above serves as a marker: copying from w1 again would put 1 back.
  ASSERT_TRUE(l.EnableDynamicWeights());
  EXPECT_EQ(l.GetWeights(), copy);
  EXPECT_EQ(copy[0], 9);
  // The copy lives in one block of the layer's private pool, and the repeated call must not add a
  // second.
  EXPECT_EQ(l.private_pool.block_count(), 1u);
  // A new binding refreshes the private copy.
  float w2[3] = {4, 5, 6};
  l.SetWeights(w2);
  // The copy keeps its address across a new binding, so a pointer obtained earlier sees the new
  // values. GetRawWeights follows the binding itself and now returns w2.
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
    // The inner scope ends the forced failure before the checks that follow.
    kivo_test::MallocFailer fail(0);
    EXPECT_FALSE(l.EnableDynamicWeights());
  }
  // After a failed allocation the layer still uses the bound array, and dynamic_weights stays
  // null, so no half-made copy is visible.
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
  // Adding 2^32 leaves the low 32 bits alone, so {hi, hi + 1} is matched as 0..1 and gives output
  // 0, while {hi + 2, 4} is matched as 2..4 and gives output 1.
  const uint64_t hi = uint64_t{1} << 32;
  // Both ends have to match one output exactly. 0..4 spans the first two outputs, 0..0 covers part
  // of the first and 5..9 runs past the last, so each gives -1.
  const Case cases[] = {
      {0, 1, 0},  {2, 4, 1},  {5, 8, 2},       {0, 4, -1},     {1, 2, -1},
      {0, 0, -1}, {5, 9, -1}, {hi, hi + 1, 0}, {hi + 2, 4, 1},  // low 32 bits compare
  };
  for (const Case& c : cases) {
    r = {c.first, c.last};
    EXPECT_EQ(l.GetTensorIdx(r), c.idx) << c.first << ".." << c.last;
  }
}

// --- scratch lists ---------------------------------------------------------

TEST(ScratchListTest, SizesAndRefusals) {
  ScratchList l;
  l.Add(100).AddFloats(3).AddTensor(MakeShape({2, 3}), kDataTypeFloat32);
  l.AddTensor(MakeShape({}), kDataTypeInt8).AddTensor(MakeShape({0}), kDataTypeFloat32);
  ASSERT_TRUE(l.ok());
  ASSERT_EQ(l.size(), 5);
  // A tensor block carries its 4-byte count word, empty tensors included.
  const uint64_t want[] = {100, 12, 28, 5, 4};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(l.bytes(i), want[i]) << i;

  struct Bad {
    const char* what;
    ScratchList list;
  };
  // A bad request makes the whole list not ok. The caller can therefore chain its Add calls and
  // test once at the end.
  std::vector<Bad> bad;
  bad.push_back({"negative", ScratchList().Add(-1)});
  // 2^62 times 4 is 2^64, which does not fit in 64 bits, and the refused product must still be
  // recognised as bad once it is passed to Add.
  bad.push_back({"refused product", ScratchList().Add(SizeProduct({int64_t{1} << 62, 4}))});
  bad.push_back({"float count overflow", ScratchList().AddFloats(int64_t{1} << 62)});
  // 65536 * 32768 is 2^31 elements, one more than the largest int32.
  bad.push_back({"tensor past int32", ScratchList().AddTensor(MakeShape({65536, 32768}),
                                                              kDataTypeFloat32)});
  bad.push_back({"negative dim", ScratchList().AddTensor(MakeShape({-1, 3}), kDataTypeFloat32)});
  bad.push_back({"unregistered type", ScratchList().AddTensor(MakeShape({3}), kDataTypeUnknown)});
  ScratchList many;
  // The <= adds one block more than kMaxBlocks.
  for (int i = 0; i <= ScratchList::kMaxBlocks; ++i) many.Add(64);
  bad.push_back({"too many blocks", many});
  for (const Bad& b : bad) EXPECT_FALSE(b.list.ok()) << b.what;
}

// A planner whose arena is sized by planning `list` for layer 0.
struct PlannedArena {
  PreAllocator pre;
  // Holds a pointer to the pre member of this same object, so a PlannedArena must stay where it
  // was built; a copy would still refer to the first object's planner.
  LayerOption opt;
  // Does the dry run, allocates the arena from its result, and leaves the planner at layer 0 ready
  // for a ScratchTaker. It uses EXPECT because gtest's fatal ASSERT macros cannot be used in a
  // constructor.
  explicit PlannedArena(const ScratchList& list) {
    opt.pre = &pre;
    pre.BeginPlanning();
    pre.BeginLayer(0);
    EXPECT_TRUE(Layer::PlanScratch(opt, list));
    EXPECT_EQ(pre.top(), 0u);  // every block given back
    EXPECT_EQ(pre.InitAlloc(), 0);
    pre.Reset();
    pre.BeginLayer(0);
  }
};

TEST(ScratchListTest, PlanThenTakeInOrderAndGiveBackOnEveryExit) {
  ScratchList list;
  list.Add(100).AddTensor(MakeShape({15}), kDataTypeFloat32).Add(1);
  PlannedArena arena(list);
  // Blocks are rounded up to 64 bytes: 100 becomes 128, the tensor's 15 * 4 + 4 is exactly 64, and
  // 1 becomes 64, for a peak of 256.
  EXPECT_EQ(arena.pre.planned_peak(), 128u + 64u + 64u);
  // The second run must get the same addresses, which shows that a plan can be reused after Reset
  // without planning again.
  for (int run = 0; run < 2; ++run) {
    arena.pre.Reset();
    arena.pre.BeginLayer(0);
    {
      ScratchTaker take(arena.opt, list);
      ASSERT_TRUE(take.ok());
      // Blocks come back in list order, each starting where the previous rounded block ends:
      // offsets 0, 128 and 192.
      EXPECT_EQ(take.get<char>(0), arena.pre.arena_base());
      EXPECT_EQ(take.get<char>(1), arena.pre.arena_base() + 128);
      EXPECT_EQ(take.get<char>(2), arena.pre.arena_base() + 192);
      Tensor t;
      ASSERT_TRUE(take.TensorAt(1, MakeShape({15}), kDataTypeFloat32, t));
      EXPECT_EQ(t.data, take.get<void>(1));
      // The tensor is a view of block 1 with no reference count, so it does not own the memory and
      // must not be used after the taker is gone.
      EXPECT_EQ(t.ref_count, nullptr);
      EXPECT_EQ(t.numel(), 15);
      // The list has blocks 0 to 2, so index 3 is refused.
      EXPECT_FALSE(take.TensorAt(3, MakeShape({1}), kDataTypeFloat32, t));
      EXPECT_EQ(arena.pre.top(), 256u);
    }
    // The taker's scope has just ended, and its destructor has returned the 256 bytes.
    EXPECT_EQ(arena.pre.top(), 0u);
  }
  // An early return gives the blocks back as well.
  auto early = [&]() -> bool {
    ScratchTaker take(arena.opt, list);
    // Returns false when the take succeeded. The EXPECT_FALSE below thus proves that blocks were
    // really held, without which the check for an empty arena would show nothing.
    if (take.ok()) return false;
    return true;
  };
  arena.pre.BeginLayer(0);
  EXPECT_FALSE(early());
  EXPECT_EQ(arena.pre.top(), 0u);
}

TEST(ScratchListTest, ATakeThatDoesNotMatchThePlanFailsHoldingNothing) {
  ScratchList planned;
  planned.Add(64).Add(64);
  PlannedArena arena(planned);
  struct Case {
    const char* what;
    ScratchList list;
  };
  // With two planned blocks of 64, a request for 65 rounds to 128 and fails after the first block
  // was already taken, and a third block fails after two. These partial takes have to be undone.
  const Case cases[] = {
      {"second block larger", ScratchList().Add(64).Add(65)},
      {"one block more", ScratchList().Add(64).Add(64).Add(1)},
      {"first block larger", ScratchList().Add(128)},
      {"invalid list", ScratchList().Add(-1)},
  };
  for (const Case& c : cases) {
    arena.pre.Reset();
    arena.pre.BeginLayer(0);
    // The taker is still alive when top() is read below, so a value of 0 means the failed
    // constructor itself gave the blocks back, not the destructor.
    ScratchTaker take(arena.opt, c.list);
    EXPECT_FALSE(take.ok()) << c.what;
    EXPECT_EQ(arena.pre.top(), 0u) << c.what;
  }
  // Fewer or smaller blocks than planned are fine.
  arena.pre.Reset();
  arena.pre.BeginLayer(0);
  // 10 bytes round up to 64 and fit the first planned block; the second planned block is simply
  // not taken.
  ScratchTaker take(arena.opt, ScratchList().Add(10));
  EXPECT_TRUE(take.ok());
}

TEST(ScratchListTest, WithoutAnArena) {
  LayerOption bare;
  EXPECT_FALSE(Layer::PlanScratch(bare, ScratchList().Add(64)));
  // An empty list needs no memory, so planning and taking both succeed without a planner. A list
  // with a block in it, or an invalid one, does not.
  EXPECT_TRUE(Layer::PlanScratch(bare, ScratchList()));
  EXPECT_FALSE(Layer::PlanScratch(bare, ScratchList().Add(-1)));
  ScratchTaker none(bare, ScratchList().Add(64));
  EXPECT_FALSE(none.ok());
  ScratchTaker empty(bare, ScratchList());
  EXPECT_TRUE(empty.ok());
  PreAllocator pre;
  LayerOption opt;
  opt.pre = &pre;
  // An invalid list is refused before anything reaches the planner, so its peak stays 0.
  EXPECT_FALSE(Layer::PlanScratch(opt, ScratchList().AddFloats(int64_t{1} << 62)));
  EXPECT_EQ(pre.planned_peak(), 0u);
}

// --- planned output capacity -------------------------------------------------

TEST(LayerOutputTest, ReshapeStaysWithinThePlannedBytes) {
  // Declared before the tensors so that it is destroyed after them, since their allocator field
  // points to it.
  PoolAllocator pool;
  LayerOption opt;
  opt.pool = &pool;
  Layer l;
  Tensor out0, out1;
  EXPECT_FALSE(l.OutputFits(0, MakeShape({1}), kDataTypeFloat32));  // nothing planned
  // Output 1 is created before output 0, to check that the skipped index still counts as
  // unplanned.
  ASSERT_TRUE(l.CreateOutput(1, out1, MakeShape({2, 3}), kDataTypeFloat32, opt));
  EXPECT_EQ(out1.numel(), 6);
  EXPECT_EQ(out1.allocator, &pool);
  EXPECT_FALSE(l.OutputFits(0, MakeShape({1}), kDataTypeFloat32));
  ASSERT_TRUE(l.CreateOutput(0, out0, MakeShape({3, 1, 1, 1}), kDataTypeFloat32, opt));

  struct Case {
    ShapeType shape;
    DataType dtype;
    bool fits;
  };
  // Output 0 was created with 3 floats, so the limit is 12 bytes whatever the shape or type: 12
  // int8 or 6 int16 fit, while 13 int8 or 2 float64 (16 bytes) do not. 65536 * 65536 is 2^32,
  // which would wrap to 0 in 32 bits and seem to fit.
  const Case cases[] = {
      {MakeShape({3, 1, 1, 1}), kDataTypeFloat32, true},
      {MakeShape({1, 3}), kDataTypeFloat32, true},
      {MakeShape({2}), kDataTypeFloat32, true},
      {MakeShape({12}), kDataTypeInt8, true},
      {MakeShape({6}), kDataTypeInt16, true},
      {MakeShape({0}), kDataTypeFloat32, true},
      // A run of [3,1,1,1] against [1,1,1,3] broadcast to 9 elements.
      {MakeShape({3, 1, 1, 3}), kDataTypeFloat32, false},
      {MakeShape({2}), kDataTypeFloat64, false},
      {MakeShape({13}), kDataTypeInt8, false},
      {MakeShape({65536, 65536}), kDataTypeInt8, false},
      {MakeShape({-1, 3}), kDataTypeFloat32, false},
      {MakeShape({1}), kDataTypeUnknown, false},
  };
  for (const Case& c : cases) {
    const std::string what = to_string(c.shape);
    EXPECT_EQ(l.OutputFits(0, c.shape, c.dtype), c.fits) << what;
    // ReshapeOutput has to give the same answer as OutputFits, which makes OutputFits usable as a
    // test beforehand.
    EXPECT_EQ(l.ReshapeOutput(0, out0, c.shape, c.dtype), c.fits) << what;
    if (c.fits) {
      EXPECT_TRUE(ShapeEqual(out0.shape, c.shape)) << what;
      EXPECT_EQ(out0.dtype, c.dtype);
      EXPECT_EQ(out0.numel(), ShapeCount(c.shape)) << what;
    }
    // Returns the tensor to a known shape. This also shows that a smaller reshape does not shrink
    // the limit, and gives the refusal check below something to compare with.
    ASSERT_TRUE(l.ReshapeOutput(0, out0, MakeShape({3}), kDataTypeFloat32));
    if (!c.fits) {
      EXPECT_FALSE(l.ReshapeOutput(0, out0, c.shape, c.dtype));
      EXPECT_TRUE(ShapeEqual(out0.shape, MakeShape({3}))) << what << ": changed on refusal";
    }
  }
  // Output 1 keeps its own capacity.
  EXPECT_TRUE(l.OutputFits(1, MakeShape({6}), kDataTypeFloat32));
  // The limit for output 1 is still its own 24 bytes, so 6 floats fit and 7 do not, despite the
  // reshapes of output 0.
  EXPECT_FALSE(l.OutputFits(1, MakeShape({7}), kDataTypeFloat32));
  // A failed creation records nothing.
  Tensor big;
  EXPECT_FALSE(l.CreateOutput(1, big, MakeShape({65536, 65536}), kDataTypeFloat32, opt));
  // The 24 bytes recorded earlier for output 1 are gone too, so even a single float no longer
  // fits.
  EXPECT_FALSE(l.OutputFits(1, MakeShape({1}), kDataTypeFloat32));
}

// --- registry --------------------------------------------------------------

TEST(LayerRegistryTest, EveryCreatorBuildsTheClassOfItsRow) {
  struct Row {
    const char* type;
    // Held by reference because std::type_info cannot be copied; the objects typeid refers to last
    // until the program ends.
    const std::type_info& cls;
  };
  // clang-format off
  const Row rows[] = {
      {"data", typeid(InputLayer)},
      {"argmax", typeid(ArgmaxLayer)},
      {"binary_op", typeid(BinaryLayer)},
      {"concat", typeid(ConcatLayer)},
      {"const", typeid(ConstLayer)},
      {"conv", typeid(ConvLayer)},
      {"conv_transpose", typeid(ConvTransposeLayer)},
      {"conv3d", typeid(Conv3DLayer)},
      {"dropout", typeid(DropoutLayer)},
      {"embedding_lookup", typeid(EmbeddingLookupLayer)},
      {"fc", typeid(FCLayer)},
      {"fc_share", typeid(FCLayer)},
      {"fill", typeid(FillLayer)},
      {"gather_nd", typeid(GatherNDLayer)},
      {"gather", typeid(GatherLayer)},
      {"gru", typeid(GRULayer)},
      {"gru_share", typeid(GRULayer)},
      {"layernorm", typeid(LayerNormLayer)},
      {"lstm", typeid(LSTMLayer)},
      {"lstm_share", typeid(LSTMLayer)},
      {"matmul", typeid(MatmulLayer)},
      {"multinomial", typeid(MultinomialLayer)},
      {"one_hot", typeid(OneHotLayer)},
      {"pad", typeid(PadLayer)},
      {"pooling", typeid(PoolingLayer)},
      {"random", typeid(RandomLayer)},
      {"reduce", typeid(ReduceLayer)},
      {"reshape", typeid(ReshapeLayer)},
      {"sample", typeid(SampleLayer)},
      {"scale", typeid(ScaleLayer)},
      {"scatter_nd", typeid(ScatterNDLayer)},
      {"split", typeid(SplitLayer)},
      {"strided_slice", typeid(StridedSliceLayer)},
      {"tensor_scatter_update", typeid(TensorScatterUpdateLayer)},
      {"tile", typeid(TileLayer)},
      {"transpose", typeid(TransposeLayer)},
      {"unary_op", typeid(UnaryLayer)},
      {"where", typeid(WhereLayer)},
      {"sort", typeid(SortLayer)},
      {"argsort", typeid(SortLayer)},
      {"clip_value", typeid(ActivationLayer)},
      {"elu", typeid(ActivationLayer)},
      {"leaky_relu", typeid(ActivationLayer)},
      {"relu", typeid(ActivationLayer)},
      {"sigmoid", typeid(ActivationLayer)},
      {"softmax", typeid(ActivationLayer)},
      {"log_softmax", typeid(ActivationLayer)},
      {"tanh", typeid(ActivationLayer)},
      {"sparsemax", typeid(ActivationLayer)},
      {"prelu", typeid(PreluLayer)},
  };
  // clang-format on
  ASSERT_EQ(std::size(rows), 50u);
  std::vector<std::string> order;
  for (const Row& r : rows) {
    order.push_back(r.type);
    // CreateLayer returns a raw pointer that the caller owns. Two are made per name to show that
    // each call builds a new object.
    std::unique_ptr<Layer> a(LayerFactory::CreateLayer(r.type));
    std::unique_ptr<Layer> b(LayerFactory::CreateLayer(r.type));
    ASSERT_NE(a, nullptr) << r.type;
    // typeid on the dereferenced pointer gives the object's exact class, so a class derived from
    // the expected one would fail here, where a dynamic_cast would accept it.
    EXPECT_TRUE(typeid(*a) == r.cls) << r.type << " builds " << typeid(*a).name();
    EXPECT_NE(a.get(), b.get()) << r.type;
    // Nothing is read from a record at creation.
    EXPECT_TRUE(a->layer_type.empty() && a->layer_name.empty()) << r.type;
    EXPECT_TRUE(a->input_shapes.empty() && a->output_shapes.empty()) << r.type;
    EXPECT_FALSE(a->single_io || a->accepts_empty) << r.type;
  }
  // The rows above must follow the table's own order, not just contain the same names.
  EXPECT_EQ(internal::LayerTypeNames(), order);
  EXPECT_EQ(GetLayerCreator().size(), 50u);
}

TEST(LayerRegistryTest, TableHoldsExactlyTheseNamesInOrder) {
  // Written out separately from the rows above and in table order, so a reordering, a removal or
  // an added name shows up as a difference.
  const std::vector<std::string> want = {
      // clang-format off
      "data",
      "argmax",
      "binary_op",
      "concat",
      "const",
      "conv",
      "conv_transpose",
      "conv3d",
      "dropout",
      "embedding_lookup",
      "fc",
      "fc_share",
      "fill",
      "gather_nd",
      "gather",
      "gru",
      "gru_share",
      "layernorm",
      "lstm",
      "lstm_share",
      "matmul",
      "multinomial",
      "one_hot",
      "pad",
      "pooling",
      "random",
      "reduce",
      "reshape",
      "sample",
      "scale",
      "scatter_nd",
      "split",
      "strided_slice",
      "tensor_scatter_update",
      "tile",
      "transpose",
      "unary_op",
      "where",
      "sort",
      "argsort",
      "clip_value",
      "elu",
      "leaky_relu",
      "relu",
      "sigmoid",
      "softmax",
      "log_softmax",
      "tanh",
      "sparsemax",
      "prelu",
      // clang-format on
  };
  EXPECT_EQ(internal::LayerTypeNames(), want);
  std::vector<std::string> in_map;
  // Iterating the map yields its keys in sorted order, so it is compared with a sorted copy of the
  // table. Equality also rules out a repeated table name, which the map would hold just once.
  for (const auto& e : GetLayerCreator()) in_map.push_back(e.first);
  std::vector<std::string> sorted = want;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(in_map, sorted);
}

TEST(LayerRegistryTest, LookupsNeverInsert) {
  // Taken first because a lookup with operator[] would add an empty entry for an unknown name. The
  // result would still be null, but the count and size checks would catch the growth.
  const size_t before = GetLayerCreator().size();
  // Activation names that are not layer types, case variants, blanks, and
  // names of no type at all.
  for (const char* name : {"Relu", "", "gelu", "abs", "none", "DATA", "data ", " const",
                           "nosuchtype", "Layer_data", "fil"}) {
    EXPECT_EQ(LayerFactory::CreateLayer(name), nullptr) << name;
    EXPECT_EQ(GetLayerCreator().count(name), 0u) << name;
  }
  EXPECT_EQ(GetLayerCreator().size(), before);
  EXPECT_EQ(before, 50u);
  // A null creator in the map would crash when called, so the entries themselves are checked as
  // well as their names.
  for (const auto& entry : GetLayerCreator()) EXPECT_NE(entry.second, nullptr) << entry.first;
}

TEST(LayerRegistryTest, FreshEmbeddedTensors) {
  // The factory returns a Layer pointer, and the cast gives access to the fields of the concrete
  // class. The test owns the object and deletes it at the end.
  FillLayer* fill = dynamic_cast<FillLayer*>(LayerFactory::CreateLayer("fill"));
  ASSERT_NE(fill, nullptr);
  // A new layer's embedded tensor must start with null data and no reference count, so that
  // destroying the layer before it is set up has nothing to release.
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

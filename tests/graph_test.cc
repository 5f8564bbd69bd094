// Structure loading, wiring, binding, planning and the prediction loop.
#include "runtime/graph.h"

#include <gtest/gtest.h>

#include <cstring>

#include "runtime/cnnforward.h"
#include "tests/support/model_util.h"
#include "tests/support/test_layers.h"

namespace kivo {
namespace {

using kivo_test::HeaderWeights;
using kivo_test::ScopedTestLayers;

// Drives the graph through its life cycle: a structure text is loaded, weights are bound, which
// also plans the tensors, and only then can a prediction run. Tests of parsing and planning use
// Graph directly, and those that need results go through CNNForward. The expected numbers come
// from small test layers: t_copy adds 1 to each element, t_sum passes a single input through,
// t_scratch doubles, and t_weights outputs its bound weights. In the texts, in(x:0:4) means
// elements 0 to 4 of x inclusive, and in(;) means no input. The second constructor argument is the
// largest batch that planning allows for.
Tensor FloatTensor(std::initializer_list<int32_t> dims, std::vector<float> values) {
  Tensor t;
  // This form of Create allocates the storage that is filled below. The form with a leading
  // pointer, used further down with null, leaves the tensor without data.
  EXPECT_TRUE(t.Create(MakeShape(dims), kDataTypeFloat32, nullptr));
  EXPECT_EQ(static_cast<size_t>(t.numel()), values.size());
  // The length comes from values, so the dims must multiply to exactly values.size(); 4 is the
  // size of a float.
  std::memcpy(t.data, values.data(), values.size() * 4);
  return t;
}

// Copies the elements out, so the result can be compared after the tensor has been replaced. The
// tensor must hold float32.
std::vector<float> Values(const Tensor& t) {
  return std::vector<float>(t.ptr<float>(), t.ptr<float>() + t.numel());
}

class GraphTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture for each test, so this object is in place before the body loads a
  // structure and goes away after it.
  ScopedTestLayers test_layers;
};

TEST_F(GraphTest, ElementRangesSelectOutputs) {
  Graph g(1, 2);
  // p has outputs [-1, 2] (elements 0..1) and [-1, 3] (2..4).
  EXPECT_TRUE(
      g.SetStructure("0 x in(x) out(x) data input(5)\n"
                     "1 p in(x:0:4) out(p) t_split\n"
                     "2 a in(p:2:4) out(end) t_copy input(3)\n"
                     "3 b in(p:0:1) out(end) t_copy input(2)\n"));
  // The range 0..4 spans both outputs of p and so equals neither, although its 5 elements agree
  // with the declared input(5). A range has to name one whole output; a join of neighbours is not
  // made.
  Graph bad(1, 2);
  EXPECT_FALSE(
      bad.SetStructure("0 x in(x) out(x) data input(5)\n"
                       "1 p in(x:0:4) out(p) t_split\n"
                       "2 a in(p:0:4) out(end) t_copy input(5)\n"));
}

TEST_F(GraphTest, RejectsBadDescriptions) {
  const char* cases[] = {
      "",
      "\n\n\n",
      "0 x in(x) out(x) data\n1 y in(z) out(end) t_copy\n2 z in(x) out(z) t_copy\n",  // later
                                                                                      // producer
      "0 x in(x) out(x) data\n1 y in(x) out(end) nosuchtype\n",
      "0 x in(x) out(x) data\n1 y in(x) out(end) Relu\n",
      "0 x in(x) out(x) data input(3)\n1 y in(x:0:1) out(end) t_copy\n",  // no output has 0..1
      "0 x in(x) out(x) data\n0 y in(x;x) out(end) t_copy\n",             // single-tensor, 2 inputs
      "0 x in(x) out(;) data\n",                                          // no out node
      "0 x in(x) out(x) data\n1 y in(x) out(end) t_copy kernal(3)\n",     // unknown key
  };
  for (const char* text : cases) {
    // Every text gets its own Graph. A failed load closes the instance to later structures, as the
    // second expectation shows, so a shared one would refuse the remaining texts whatever they
    // held.
    Graph g(1, 1);
    EXPECT_FALSE(g.SetStructure(text)) << text;
    // A failed structure is not followed by another attempt.
    EXPECT_FALSE(g.SetStructure("0 x in(x) out(x) data\n")) << text;
  }
}

TEST_F(GraphTest, StructureLoadsOnceAndDataInputsAreNotResolved) {
  Graph g(1, 1);
  // A data layer has no producer, so the unknown name in its in() does no harm, while the same
  // name on another layer type would fail the load.
  EXPECT_TRUE(g.LoadStructureBuf("0 x in(nowhere) out(end) data input(3)"));
  EXPECT_FALSE(g.LoadStructureBuf("0 y in(y) out(end) data input(3)"));
  std::vector<std::string> names;
  // The name lists show that the refused second text left nothing behind: x is still there and y
  // is not. The vector is reused for the next query and still ends with one entry, so each query
  // replaces its contents.
  EXPECT_TRUE(g.GetInputNameList(names));
  EXPECT_EQ(names, std::vector<std::string>{"x"});
  EXPECT_TRUE(g.GetOutputNameList(names));
  EXPECT_EQ(names, std::vector<std::string>{"x"});
}

TEST_F(GraphTest, RepeatedNamesTakeOverTheIndex) {
  CNNForward f(1, 2);
  ASSERT_TRUE(
      f.LoadModelStructureBuf("0 x in(x) out(x) data input(2)\n"
                              "1 c in(x:0:1) out(c) t_copy input(2)\n"
                              "2 c in(x:0:1) out(c) t_sum output(2)\n"
                              "3 d in(c:0:1) out(end) t_copy input(2)\n"));
  // Null weights are accepted here because none of these layers asks for any.
  ASSERT_TRUE(f.SetModelWeights(nullptr, nullptr));
  std::vector<std::vector<float>> out;
  std::string err;
  // The outputs are asked for in the reverse of layer order, and out follows the request: out[0]
  // is d and out[1] is c.
  ASSERT_TRUE(f.Predict({{1, 2}}, {"x"}, {"d", "c"}, out, 1, &err)) << err;
  // Both layers run; the name (and so d's input) is the second c.
  EXPECT_EQ(out[0], (std::vector<float>{2, 3}));
  // The second c passes x through as {1, 2}, and d adds 1 to give {2, 3}. Wired to the first c,
  // which holds {2, 3}, d would have given {3, 4}.
  EXPECT_EQ(out[1], (std::vector<float>{1, 2}));
  std::vector<std::string> names;
  f.GetLayerNameList(names, "");
  // The name list goes by layer and not by distinct name, so both c layers are counted.
  EXPECT_EQ(names.size(), 4u);
}

TEST_F(GraphTest, RepeatedNameWiringOutsideOutputsIsRejected) {
  Graph g(1, 1);
  // d's producer "p" resolves to output 1 of the first p, but the last
  // layer named p has a single output.
  EXPECT_FALSE(
      g.SetStructure("0 x in(x) out(x) data input(5)\n"
                     "1 p in(x:0:4) out(p) t_split\n"
                     "2 d in(p:2:4) out(end) t_copy input(3)\n"
                     "3 p in(x:0:4) out(p) t_copy input(5)\n"));
  // The layers made so far stay, and the queries see them without tensors.
  EXPECT_TRUE(g.GetLayerMaxOutputShapes("p").empty());
  EXPECT_TRUE(g.GetLayerMaxOutputShapes("d").empty());
  // The declared shapes belong to the layer and need no tensors, so d still reports its one output
  // here, while the planned maximum shapes above are empty.
  EXPECT_EQ(g.GetLayerOutputShapes("d").size(), 1u);
}

TEST_F(GraphTest, BindsInOrderAndByName) {
  const char* text =
      "0 a in(;) out(end) t_weights kernel(3) weight(wa)\n"
      "1 z in(a:0:2) out(z) t_sum output(3)\n"
      "2 b in(;) out(end) t_weights kernel(2) weight(wb)\n";
  {
    // Without names the array is handed out in layer order: a takes the first 3 floats, z in
    // between takes none, and b takes the next 2. Giving z a share would shift b's values.
    CNNForward f(1, 1);
    ASSERT_TRUE(f.LoadModelStructureBuf(text));
    std::vector<float> w{1, 2, 3, 4, 5};
    ASSERT_TRUE(f.SetModelWeights(w.data(), nullptr));
    std::vector<std::vector<float>> out;
    ASSERT_TRUE(f.Predict({}, {}, {"a", "b"}, out, 1, nullptr));
    EXPECT_EQ(out[0], (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(out[1], (std::vector<float>{4, 5}));
  }
  {
    CNNForward f(1, 1);
    ASSERT_TRUE(f.LoadModelStructureBuf(text));
    // The source lists wb ahead of wa, the reverse of layer order, so the values can only land
    // correctly if they are matched by name.
    const std::string src = HeaderWeights({{"wb", {7, 8}}, {"wa", {4, 5, 6}}});
    ASSERT_TRUE(f.LoadModelWeightsBuf(src.data(), src.size()));
    std::vector<std::vector<float>> out;
    ASSERT_TRUE(f.Predict({}, {}, {"a", "b"}, out, 1, nullptr));
    EXPECT_EQ(out[0], (std::vector<float>{4, 5, 6}));
    EXPECT_EQ(out[1], (std::vector<float>{7, 8}));
  }
  {
    // A missing name fails the binding.
    CNNForward f(1, 1);
    ASSERT_TRUE(f.LoadModelStructureBuf(text));
    const std::string src = HeaderWeights({{"wa", {4, 5, 6}}});
    EXPECT_FALSE(f.LoadModelWeightsBuf(src.data(), src.size()));
  }
}

// Each block asks for 4 floats and offers too little: a source of 3 unnamed values, a named entry
// of 3, and a null pointer. SetModelWeights gets a bare pointer without a length, so null is the
// one shortage it can notice; its caller must supply enough floats.
TEST_F(GraphTest, ShortOrNullArraysFailTheBinding) {
  const char* text = "0 a in(;) out(end) t_weights kernel(4) weight(wa)\n";
  {
    CNNForward f(1, 1);
    ASSERT_TRUE(f.LoadModelStructureBuf(text));
    const std::string src = kivo_test::BareWeights({1, 2, 3});
    EXPECT_FALSE(f.LoadModelWeightsBuf(src.data(), src.size()));
  }
  {
    CNNForward f(1, 1);
    ASSERT_TRUE(f.LoadModelStructureBuf(text));
    const std::string src = HeaderWeights({{"wa", {1, 2, 3}}});
    EXPECT_FALSE(f.LoadModelWeightsBuf(src.data(), src.size()));
  }
  {
    CNNForward f(1, 1);
    ASSERT_TRUE(f.LoadModelStructureBuf(text));
    EXPECT_FALSE(f.SetModelWeights(nullptr, nullptr));
  }
}

TEST_F(GraphTest, SharedWeightNamesShareOnePart) {
  CNNForward f(1, 1);
  ASSERT_TRUE(
      f.LoadModelStructureBuf("0 a in(;) out(end) t_weights kernel(2) weight(w)\n"
                              "1 b in(;) out(end) t_weights kernel(2) weight(w)\n"));
  const std::string src = HeaderWeights({{"w", {3, 4}}});
  ASSERT_TRUE(f.LoadModelWeightsBuf(src.data(), src.size()));
  int32_t n = 0;
  // This compares addresses and not values: two layers with the same weight name must see one
  // block, so a change made through one shows in the other. Both calls write n, in an order the
  // language leaves open, but either one gives 2.
  EXPECT_EQ(f.GetLayerRawWeights("a", &n), f.GetLayerRawWeights("b", &n));
  EXPECT_EQ(n, 2);
}

TEST_F(GraphTest, RebindingWorksBeforeAnyPrediction) {
  CNNForward f(1, 1);
  ASSERT_TRUE(f.LoadModelStructureBuf("0 a in(;) out(end) t_weights kernel(2)\n"));
  // Both files stay alive until the end of the test, because the first is loaded again after the
  // second has replaced it.
  kivo_test::TempFile w1(kivo_test::BareWeights({1, 2})), w2(kivo_test::BareWeights({3, 4}));
  ASSERT_TRUE(f.LoadModelWeights(w1.path(), false));
  // With false as the second argument a new binding replaces the present one, so the prediction
  // below gives {3, 4} and not {1, 2}.
  ASSERT_TRUE(f.LoadModelWeights(w2.path(), false));
  std::vector<std::vector<float>> out;
  ASSERT_TRUE(f.Predict({}, {}, {"a"}, out, 1, nullptr));
  EXPECT_EQ(out[0], (std::vector<float>{3, 4}));
  // Refusing when already bound makes the instance invalid.
  EXPECT_FALSE(f.LoadModelWeights(w1.path(), true));
  // The refused load does more than keep the old weights: the same prediction that just gave {3,
  // 4} now fails. A caller that passes true must not go on using the instance after a false.
  std::string err;
  EXPECT_FALSE(f.Predict({}, {}, {"a"}, out, 1, &err));
  EXPECT_EQ(err, "kivo instance is invalid or batch_size < 1");
}

TEST_F(GraphTest, PlanningFailuresFailTheBinding) {
  // One declared input shape for one input plans; for two inputs it does not.
  Graph g(1, 2);
  ASSERT_TRUE(
      g.SetStructure("0 x in(x) out(x) data input(5)\n"
                     "1 p in(x:0:4) out(p) t_split\n"));
  // SetWeights plans as part of binding, so a true here also says that the shapes worked out. No
  // layer in this test needs weights, hence the nulls.
  EXPECT_TRUE(g.SetWeights(nullptr, nullptr));
  Graph g1(1, 2);
  ASSERT_TRUE(
      g1.SetStructure("0 x in(x) out(x) data input(5)\n"
                      "1 p in(x:0:4;x:0:4) out(p) t_split\n"));
  // p now has two inputs but still one declared shape, so there is nothing to plan the second one
  // with. The structure itself loads; the mismatch shows only when binding.
  EXPECT_FALSE(g1.SetWeights(nullptr, nullptr));
  Graph g2(1, 2);
  ASSERT_TRUE(g2.SetStructure(
      "0 x in(x) out(x) data input(4)\n"
      "1 p in(x:0:3) out(p) t_copy input(3)\n"));  // 4 per item does not divide by 3
  // For the planned batch of 2 the producer gives 8 elements, which cannot be cut into rows of 3.
  EXPECT_FALSE(g2.SetWeights(nullptr, nullptr));
  EXPECT_FALSE(g2.is_ready());
}

// One prediction and the exact text it must leave. err_before is placed in the string handed to
// Predict and err_after is compared with the whole string, so text kept from before the call would
// show. The name becomes part of the gtest name, which must be unique and made of letters, digits
// and underscores, and its prefix also picks the model.
struct ForwardCase {
  const char* name;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  const char* err_before;
  const char* err_after;
  bool ok;
};

class ForwardMessages : public ::testing::TestWithParam<ForwardCase> {
 protected:
  ScopedTestLayers test_layers;
};

// x -> c (single) -> s (list), and for the m6 cases -> f (fails, single)
const char* kMessagesModel =
    "0 x in(x) out(x) data input(2)\n"
    "1 c in(x:0:1) out(c) t_copy input(2)\n"
    "2 s in(c:0:1) out(end) t_sum output(2)\n";
// Appended only for the m6 case, so the layer that fails on purpose is absent from the case that
// must succeed.
const char* kFailingLayer = "3 f in(s:0:1) out(f) t_fail input(2)\n";

TEST_P(ForwardMessages, TextIsExact) {
  const ForwardCase& c = GetParam();
  CNNForward fwd(1, 4);
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  const bool with_failing = std::string(c.name).rfind("m6", 0) == 0;
  ASSERT_TRUE(
      fwd.LoadModelStructureBuf(std::string(kMessagesModel) + (with_failing ? kFailingLayer : "")));
  ASSERT_TRUE(fwd.SetModelWeights(nullptr, nullptr));
  std::vector<Tensor> ins;
  // Each listed name gets a tensor that would suit x, so a failing case fails because of its names
  // and not because of shape or data.
  for (size_t i = 0; i < c.inputs.size(); ++i) ins.push_back(FloatTensor({1, 2}, {1, 2}));
  std::vector<Tensor> outs;
  std::string err = c.err_before;
  EXPECT_EQ(fwd.Predict(c.inputs, ins, c.outputs, outs, err), c.ok);
  EXPECT_EQ(err, c.err_after);
}

// A tensor name is a layer name with an optional output index. x has one output, so x:1 and x:-1
// are refused, while x:abc reads as index 0 and works. The missing blank in "x:0does" belongs to
// the single-tensor form that c takes and must stay, since the comparison is exact; the list form
// is covered by the next test.
INSTANTIATE_TEST_SUITE_P(
    Graph, ForwardMessages,
    ::testing::Values(
        ForwardCase{"m1_unknown",
                    {"nope"},
                    {"s"},
                    "",
                    "input_name error: nope does not in this model!",
                    false},
        ForwardCase{
            "m1_index", {"x:1"}, {"s"}, "", "input_name error: x:1 does not in this model!", false},
        ForwardCase{"m1_negative",
                    {"x:-1"},
                    {"s"},
                    "",
                    "input_name error: x:-1 does not in this model!",
                    false},
        ForwardCase{
            "m2_single", {}, {"s"}, "", "tensor name x:0does not exist in input_name_list", false},
        ForwardCase{"m6_keeps_earlier", {"x"}, {"f"}, "", "layer f forward error: why", false},
        ForwardCase{"m7_unknown",
                    {"x"},
                    {"zz"},
                    "",
                    "output_name error: zz does not in this model!",
                    false},
        ForwardCase{"abc_means_0", {"x:abc"}, {"s"}, "", "", true}),
    [](const ::testing::TestParamInfo<ForwardCase>& i) { return std::string(i.param.name); });

TEST_F(GraphTest, ListLayerMissingInputGivesM3WithBlank) {
  CNNForward f(1, 2);
  ASSERT_TRUE(
      f.LoadModelStructureBuf("0 x in(x) out(x) data input(2)\n"
                              "1 s in(x:0:1) out(end) t_sum output(2)\n"));
  ASSERT_TRUE(f.SetModelWeights(nullptr, nullptr));
  std::vector<Tensor> outs;
  std::string err;
  // t_sum takes its inputs as a list, and that path puts a blank before "does". The two spellings
  // differ by this one character, so merging the message code would break one of the tests.
  EXPECT_FALSE(kivo_test::PredictTensors(f, {}, {}, {"s"}, outs, err));
  EXPECT_EQ(err, "tensor name x:0 does not exist in input_name_list");
  // Supplying a list-form layer's output does not skip it: its input is
  // still needed.
  err.clear();
  EXPECT_FALSE(kivo_test::PredictTensors(f, {"s"}, {FloatTensor({1, 2}, {1, 2})}, {"s"}, outs, err));
  EXPECT_EQ(err, "tensor name x:0 does not exist in input_name_list");
}

TEST_F(GraphTest, ReshapeMessagesFollowEarlierText) {
  CNNForward f(1, 4);
  ASSERT_TRUE(
      f.LoadModelStructureBuf("0 x in(x) out(x) data input(2)\n"
                              "1 c in(x:0:1) out(c) t_copy input(2)\n"
                              "2 p in(c:0:1) out(end) t_split\n"));
  // Planning fails (2 does not divide by 5), so use a model that plans.
  EXPECT_FALSE(f.SetModelWeights(nullptr, nullptr));

  CNNForward g(1, 4);
  ASSERT_TRUE(
      g.LoadModelStructureBuf("0 x in(x) out(x) data input(4)\n"
                              "1 c in(x:0:3) out(end) t_copy input(4)\n"));
  ASSERT_TRUE(g.SetModelWeights(nullptr, nullptr));
  std::vector<Tensor> outs;
  // Predict does not clear this string. On a failed reshape the earlier text ends up behind the
  // new prefix, so callers who want a plain message must pass an empty string.
  std::string err = "earlier";
  // A caller tensor supplied for c's input with 6 elements does not divide by 4.
  EXPECT_FALSE(kivo_test::PredictTensors(g, {"x"}, {FloatTensor({1, 6}, {1, 2, 3, 4, 5, 6})}, {"c"}, outs, err));
  // The single-tensor form puts quotes around the layer name and the list form below does not. Six
  // elements are within this plan of 4 x 4 = 16, so the reshape is what fails and not the size
  // limit.
  EXPECT_EQ(err, "layer 'c' reshape input error: earlier");

  // The list form: 6 elements do not divide by p's declared 5.
  CNNForward h(1, 2);
  ASSERT_TRUE(
      h.LoadModelStructureBuf("0 x in(x) out(x) data input(5)\n"
                              "1 p in(x:0:4) out(end) t_split\n"));
  // The plan for h holds 2 x 5 = 10 elements, so 6 pass the size limit here too and reach the
  // reshape.
  ASSERT_TRUE(h.SetModelWeights(nullptr, nullptr));
  err = "earlier";
  EXPECT_FALSE(kivo_test::PredictTensors(h, {"x"}, {FloatTensor({1, 6}, {1, 2, 3, 4, 5, 6})}, {"p"}, outs, err));
  EXPECT_EQ(err, "layer p reshape input error: earlier");
}

TEST_F(GraphTest, SuppliedSingleOutputSkipsTheLayer) {
  CNNForward f(1, 4);
  ASSERT_TRUE(
      f.LoadModelStructureBuf("0 x in(x) out(x) data input(2)\n"
                              "1 c in(x:0:1) out(c) t_copy input(2)\n"
                              "2 s in(c:0:1) out(end) t_sum output(2)\n"));
  ASSERT_TRUE(f.SetModelWeights(nullptr, nullptr));
  std::vector<Tensor> outs;
  std::string err;
  Tensor given = FloatTensor({1, 2}, {10, 20});
  // x is not supplied: c is skipped, so its input is not needed.
  ASSERT_TRUE(kivo_test::PredictTensors(f, {"c"}, {given}, {"s", "c"}, outs, err)) << err;
  // s equals the supplied values without the 1 that t_copy would add, so c did not run.
  EXPECT_EQ(Values(outs[0]), (std::vector<float>{10, 20}));
  // The supplied tensor comes back itself, sharing its block.
  EXPECT_EQ(outs[1].data, given.data);
  // A later run with the real input succeeds: no supplied marks are left.
  outs.clear();
  ASSERT_TRUE(kivo_test::PredictTensors(f, {"x"}, {FloatTensor({1, 2}, {1, 2})}, {"s"}, outs, err)) << err;
  // The 1 added to {1, 2} shows that c ran this time and that the {10, 20} of the run before is
  // gone.
  EXPECT_EQ(Values(outs[0]), (std::vector<float>{2, 3}));
  // Two names for one tensor: the later one supplies it.
  Tensor later = FloatTensor({1, 2}, {5, 6});
  ASSERT_TRUE(kivo_test::PredictTensors(f, {"x", "x:0"}, {FloatTensor({1, 2}, {1, 2}), later}, {"s", "x"}, outs, err))
      << err;
  // x is {5, 6}, so s is {6, 7}; the first tensor would have given {2, 3}. outs was not cleared
  // and still held one result, yet the new ones start at index 0, so they replace the old ones.
  EXPECT_EQ(Values(outs[0]), (std::vector<float>{6, 7}));
  EXPECT_EQ(outs[1].data, later.data);
}

TEST_F(GraphTest, EmptyInputGivesEmptyOutputs) {
  CNNForward f(1, 4);
  ASSERT_TRUE(
      f.LoadModelStructureBuf("0 x in(x) out(x) data input(2)\n"
                              "1 c in(x:0:1) out(c) t_copy input(2)\n"
                              "2 s in(c:0:1) out(end) t_sum output(2)\n"));
  ASSERT_TRUE(f.SetModelWeights(nullptr, nullptr));
  Tensor empty;
  ASSERT_TRUE(empty.Create(MakeShape({0, 2}), kDataTypeFloat32, nullptr));
  std::vector<Tensor> outs;
  std::string err;
  ASSERT_TRUE(kivo_test::PredictTensors(f, {"x"}, {empty}, {"s"}, outs, err)) << err;
  // An empty batch comes back as the one-dim shape [0] and not as [0, 2], so callers must test for
  // emptiness before reading a second dim.
  EXPECT_EQ(outs[0].shape.ndim, 1u);
  EXPECT_EQ(outs[0].shape.dims[0], 0);
  EXPECT_TRUE(outs[0].empty());
}

TEST_F(GraphTest, TensorsBeyondThePlanAreRefused) {
  CNNForward f(1, 2);
  ASSERT_TRUE(
      f.LoadModelStructureBuf("0 x in(x) out(x) data input(2)\n"
                              "1 c in(x:0:1) out(end) t_scratch input(2)\n"));
  ASSERT_TRUE(f.SetModelWeights(nullptr, nullptr));
  std::vector<Tensor> outs;
  std::string err;
  // Three rows of 2 are 6 elements against a plan of 2 x 2 = 4. The check comes before any layer
  // runs, because buffers were sized for the plan.
  EXPECT_FALSE(kivo_test::PredictTensors(f, {"x"}, {FloatTensor({3, 2}, {1, 2, 3, 4, 5, 6})}, {"c"}, outs, err));
  EXPECT_EQ(err, "input_name error: x is larger than this model planned!");
  // Vector forms refuse without text.
  std::vector<std::vector<float>> vout;
  err.clear();
  // The 8 values exceed the same 4 planned, although the batch argument of 2 is within the plan.
  // The limit is therefore on elements and not just on the batch.
  EXPECT_FALSE(f.Predict({{1, 2, 3, 4, 5, 6, 7, 8}}, {"x"}, {"c"}, vout, 2, &err));
  EXPECT_EQ(err, "");
  // Within the plan the scratch layer runs.
  ASSERT_TRUE(f.Predict({{1, 2, 3, 4}}, {"x"}, {"c"}, vout, 2, &err)) << err;
  // Four values fill the plan exactly, so the limit is inclusive.
  EXPECT_EQ(vout[0], (std::vector<float>{2, 4, 6, 8}));
}

TEST_F(GraphTest, UnsuppliedDataInputIsNotRead) {
  CNNForward f(1, 2);
  ASSERT_TRUE(
      f.LoadModelStructureBuf("0 x in(x) out(x) data input(2)\n"
                              "1 y in(y) out(y) data input(2)\n"
                              "2 s in(x:0:1;y:0:1) out(end) t_sum output(2)\n"));
  ASSERT_TRUE(f.SetModelWeights(nullptr, nullptr));
  std::vector<Tensor> outs;
  std::string err;
  // The tensor of y exists since planning, but nobody supplied its values, so reading it would add
  // meaningless numbers to x.
  EXPECT_FALSE(kivo_test::PredictTensors(f, {"x"}, {FloatTensor({1, 2}, {1, 2})}, {"s"}, outs, err));
  EXPECT_EQ(err, "tensor name y:0 does not exist in input_name_list");
  err.clear();
  // Asking for y itself goes through no computing layer and must still fail with the same text,
  // instead of handing out the planning tensor.
  EXPECT_FALSE(kivo_test::PredictTensors(f, {"x"}, {FloatTensor({1, 2}, {1, 2})}, {"y"}, outs, err));
  EXPECT_EQ(err, "tensor name y:0 does not exist in input_name_list");
}

TEST_F(GraphTest, ADataLayerNamedWithAColonPlansItsOwnTensor) {
  // Placeholders go by tensor id: "x:0" would resolve to x's tensor and put
  // a [1, 3] placeholder where x's [1, 2] belongs (3 does not divide by c's
  // declared 2, so the binding used to fail).
  Graph g(1, 1);
  ASSERT_TRUE(g.SetStructure("0 x in(x) out(x) data input(2)\n"
                             "1 x:0 in(x:0) out(x:0) data input(3)\n"
                             "2 c in(x:0:1) out(end) t_copy input(2)\n"));
  ASSERT_TRUE(g.SetWeights(nullptr, nullptr));
  const auto x = g.GetLayerMaxOutputShapes("x");
  const auto x0 = g.GetLayerMaxOutputShapes("x:0");
  ASSERT_EQ(x.size(), 1u);
  ASSERT_EQ(x0.size(), 1u);
  // Both shapes are checked: x must keep its own 2 elements per item, and the layer named x:0 must
  // have its 3.
  EXPECT_TRUE(ShapeEqual(x[0], MakeShape({1, 2})));
  EXPECT_TRUE(ShapeEqual(x0[0], MakeShape({1, 3})));
  // Alone, it binds too.
  Graph alone(1, 2);
  ASSERT_TRUE(alone.SetStructure("0 a:1 in(a) out(a) data input(3)\n"));
  // No layer a exists here, and read as a tensor name a:1 would mean its second output. Binding
  // must still find the data layer's only tensor.
  EXPECT_TRUE(alone.SetWeights(nullptr, nullptr));
}

TEST_F(GraphTest, ADeclaredShapeWhoseStridesPassInt32IsRefused) {
  // The 0 in front hides the overflow from a product taken from the first
  // dim; the strides, formed from the last, would overflow.
  for (const char* text : {"0 x in(x) out(x) data input(0 65536 65536)\n",
                           "0 x in(x) out(x) data input(0 65536 65536)\n"
                           "1 c in(x:0:0) out(end) t_copy\n"}) {
    CNNForward f(1, 4);
    if (!f.LoadModelStructureBuf(text)) continue;  // refused at load: fine too
    // Formed from the last dim, the strides are 1, then 65536, then 65536 x 65536 = 4294967296,
    // which is past the int32 limit of 2147483647. Either step may refuse the text, but a
    // successful binding is not allowed.
    EXPECT_FALSE(f.SetModelWeights(nullptr, nullptr)) << text;
  }
  Tensor t;
  EXPECT_FALSE(t.Create(nullptr, MakeShape({4, 0, 65536, 65536}), kDataTypeFloat32));
  // A refused Create leaves no half-written strides, even though no storage was involved.
  EXPECT_EQ(t.strides.ndim, 0u);
}

TEST_F(GraphTest, ATensorWithElementsButNoDataIsRefused) {
  CNNForward f(1, 4);
  ASSERT_TRUE(f.LoadModelStructureBuf("0 x in(x) out(x) data input(2)\n"
                                      "1 c in(x:0:1) out(end) t_copy input(2)\n"));
  ASSERT_TRUE(f.SetModelWeights(nullptr, nullptr));
  std::vector<Tensor> ins(1), outs;
  ASSERT_TRUE(ins[0].Create(nullptr, MakeShape({2, 2}), kDataTypeFloat32));
  std::string err;
  // The shape is sound and its 4 elements fit the plan, so the null data pointer is the only
  // reason to refuse. Without this check t_copy would read through null.
  EXPECT_FALSE(f.Predict({"x"}, ins, {"c"}, outs, err));
  EXPECT_EQ(err, "input_name error: x has no data!");
  // An empty tensor without data is still an empty input.
  ASSERT_TRUE(ins[0].Create(nullptr, MakeShape({0, 2}), kDataTypeFloat32));
  err.clear();
  EXPECT_TRUE(f.Predict({"x"}, ins, {"c"}, outs, err)) << err;
  EXPECT_TRUE(outs[0].empty());
}

TEST_F(GraphTest, CallerTensorsAreReshapedInPlace) {
  CNNForward f(1, 4);
  ASSERT_TRUE(f.LoadModelStructureBuf("0 x in(x) out(x) data input(2)\n"
                                      "1 c in(x:0:1) out(end) t_copy input(2)\n"));
  ASSERT_TRUE(f.SetModelWeights(nullptr, nullptr));
  std::vector<Tensor> ins = {FloatTensor({4}, {1, 2, 3, 4})}, outs;
  std::string err;
  ASSERT_TRUE(f.Predict({"x"}, ins, {"c"}, outs, err)) << err;
  // The batch comes from the element count: 4 elements at the declared 2 per item make 2 rows. The
  // new shape is written to the caller's own tensor, which is why Predict needs a vector it can
  // modify.
  EXPECT_TRUE(ShapeEqual(ins[0].shape, MakeShape({2, 2})));
  // Only the shape changes; c writes its results elsewhere and leaves the input values as they
  // were.
  EXPECT_EQ(Values(ins[0]), (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(Values(outs[0]), (std::vector<float>{2, 3, 4, 5}));
}

TEST_F(GraphTest, PackedWeightsSizeRoundsEachLayer) {
  Graph g(1, 1);
  ASSERT_TRUE(g.SetStructure("0 x in(x) out(end) data input(2)\n"));
  // This works on the structure alone, before any weights are bound. A data layer has nothing to
  // pack, so it adds 0, and the query below gives null.
  EXPECT_EQ(g.GetPackedWeightsSize(), 0u);
  EXPECT_EQ(g.GetShmWeights("x", 0, 0), nullptr);
}

}  // namespace
}  // namespace kivo

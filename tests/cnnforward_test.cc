// The public class: loading calls behind the sticky flag, the three Predict
// forms, queries, and a steady loop that allocates nothing.
#include "runtime/cnnforward.h"

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cstring>

#include "tests/support/model_util.h"
#include "tests/support/test_layers.h"

namespace kivo {
namespace {

using kivo_test::ScopedTestLayers;

// x[-1,3] -> c = x + 1 (single) -> s (list, sum of c and x)
const char* kModel =
    "0 x in(x) out(x) data input(3)\n"
    "1 c in(x:0:2) out(c) t_copy input(3)\n"
    "2 s in(c:0:2;x:0:2) out(end) t_sum output(3)\n";

// gtest builds a new fixture object for each test, so test_layers is in place before the body runs
// and goes away after the CNNForward locals of that body are destroyed.
class CNNForwardTest : public ::testing::Test {
 protected:
  // An ASSERT in this helper leaves only the helper, not the calling test, so after a failed load
  // the caller still goes on and reports its own failures as well.
  void Load(CNNForward& f, const char* text = kModel) {
    ASSERT_TRUE(f.LoadModelStructureBuf(text));
    // Binding is a separate step, without which Predict refuses to run. Two null pointers are
    // accepted here because no layer of the model names a weight.
    ASSERT_TRUE(f.SetModelWeights(nullptr, nullptr));
  }
  ScopedTestLayers test_layers;
};

TEST_F(CNNForwardTest, FlatFormRunsTheWholeBatch) {
  CNNForward f(1, 4);
  Load(f);
  std::vector<std::vector<float>> out;
  std::string err;
  // Six values at batch size 2 make two samples of three. Results come in the order of the
  // requested names, not in graph order, so out[0] is s although c runs first. With c = x + 1, s
  // is 2x + 1: 1 gives 3 and 6 gives 13.
  ASSERT_TRUE(f.Predict({{1, 2, 3, 4, 5, 6}}, {"x"}, {"s", "c"}, out, 2, &err)) << err;
  EXPECT_EQ(out[0], (std::vector<float>{3, 5, 7, 9, 11, 13}));
  EXPECT_EQ(out[1], (std::vector<float>{2, 3, 4, 5, 6, 7}));
}

TEST_F(CNNForwardTest, FlatFormRefusals) {
  CNNForward f(1, 4);
  Load(f);
  std::vector<std::vector<float>> out;
  std::string err = "untouched";
  // A batch size of 0 shares its text with an invalid instance, so the message alone does not tell
  // the two apart.
  EXPECT_FALSE(f.Predict({{1, 2, 3}}, {"x"}, {"s"}, out, 0, &err));
  EXPECT_EQ(err, "kivo instance is invalid or batch_size < 1");
  // The list count is compared with the name count before names are looked up: "y" is not in the
  // model either, yet the size error is the one reported.
  EXPECT_FALSE(f.Predict({{1}, {2}, {3}}, {"x", "y"}, {"s"}, out, 1, &err));
  EXPECT_EQ(err, "input_data size error: input=3, expected=2");
  err = "untouched";
  // 15 values are exactly 5 samples of 3, so the length is right and the batch of 5 against a
  // maximum of 4 is the sole reason to refuse.
  EXPECT_FALSE(f.Predict({std::vector<float>(15, 1)}, {"x"}, {"s"}, out, 5, &err));
  EXPECT_EQ(err, "untouched");  // above max_batch: no text
  EXPECT_FALSE(f.Predict({std::vector<float>(10, 1)}, {"x"}, {"s"}, out, 4, &err));
  EXPECT_EQ(err, "untouched");  // 10 is not a multiple of 4
  // The second call runs only if the first succeeds. It names a missing output with a null err, so
  // a failure must be reportable through the return value alone.
  EXPECT_FALSE(f.Predict({{1, 2, 3}}, {"x"}, {"s"}, out, 1, nullptr) &&
               f.Predict({{1, 2, 3}}, {"x"}, {"nope"}, out, 1, nullptr));
  EXPECT_FALSE(f.Predict({{1, 2, 3}}, {"x"}, {"nope"}, out, 1, &err));
  EXPECT_EQ(err, "output_name error: nope does not in this model!");
}

TEST_F(CNNForwardTest, PerSampleFormSlicesEachSample) {
  CNNForward f(1, 4);
  Load(f);
  std::vector<std::vector<std::vector<float>>> out;
  std::string err;
  // The nesting is sample, then input, then values, and the number of samples is the batch size.
  // Results nest the same way: out[sample][output].
  ASSERT_TRUE(f.Predict({{{1, 2, 3}}, {{4, 5, 6}}, {{7, 8, 9}}}, {"x"}, {"c", "s"}, out, &err))
      << err;
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1][0], (std::vector<float>{5, 6, 7}));
  // Third sample, second requested name: s = 2x + 1 turns 7, 8, 9 into 15, 17, 19.
  EXPECT_EQ(out[2][1], (std::vector<float>{15, 17, 19}));
  EXPECT_FALSE(f.Predict({}, {"x"}, {"s"}, out, &err));
  EXPECT_EQ(err, "kivo instance is invalid or batch input data is empty!");
  // Lists are checked against the names and across samples.
  EXPECT_FALSE(f.Predict({{{1, 2, 3}, {4}}}, {"x"}, {"s"}, out, &err));
  // One sample carrying two lists for a single input name; the count is per sample, not over the
  // batch.
  EXPECT_EQ(err, "input_data size error: input=2, expected=1");
  EXPECT_FALSE(f.Predict({{{1, 2, 3}}, {{1, 2}}}, {"x"}, {"s"}, out, &err));
  // The second sample has 2 values where the first has 3, so the batch could not be laid out as
  // equal rows.
  EXPECT_EQ(err, "input_data size error: input=2, expected=3");
  err = "untouched";
  // Five samples against a maximum of four: refused without text, as in the flat form.
  EXPECT_FALSE(f.Predict(std::vector<std::vector<std::vector<float>>>(5, {{1, 2, 3}}), {"x"}, {"s"},
                         out, &err));
  EXPECT_EQ(err, "untouched");
}

TEST_F(CNNForwardTest, VectorFormsPassOnTheUnknownInputText) {
  CNNForward f(1, 4);
  Load(f);
  std::string err;
  std::vector<std::vector<float>> out;
  EXPECT_FALSE(f.Predict({{1, 2, 3}}, {"nope"}, {"s"}, out, 1, &err));
  EXPECT_EQ(err, "input_name error: nope does not in this model!");
  err.clear();
  std::vector<std::vector<std::vector<float>>> sout;
  // x declares a single output, so index 1 does not exist. The message quotes the name as asked
  // for, index included.
  EXPECT_FALSE(f.Predict({{{1, 2, 3}}}, {"x:1"}, {"s"}, sout, &err));
  EXPECT_EQ(err, "input_name error: x:1 does not in this model!");
}

TEST_F(CNNForwardTest, TensorFormChecksItsCount) {
  CNNForward f(1, 4);
  Load(f);
  std::vector<Tensor> outs;
  std::string err;
  EXPECT_FALSE(kivo_test::PredictTensors(f, {"x"}, {}, {"s"}, outs, err));
  EXPECT_EQ(err, "input_data size error: input=0, expected=1");
}

TEST_F(CNNForwardTest, UnboundOrInvalidInstancesDoNotRun) {
  {
    CNNForward f(1, 4);
    // The structure is loaded but no weights are set, which is the state in which all three
    // Predict forms must refuse.
    ASSERT_TRUE(f.LoadModelStructureBuf(kModel));
    std::vector<Tensor> outs;
    std::string err;
    // An empty tensor is passed so that the count matches the names and the instance check is what
    // gets reported.
    EXPECT_FALSE(kivo_test::PredictTensors(f, {"x"}, {Tensor()}, {"s"}, outs, err));
    EXPECT_EQ(err, "kivo instance is invalid");
    std::vector<std::vector<float>> out;
    EXPECT_FALSE(f.Predict({{1, 2, 3}}, {"x"}, {"s"}, out, 1, &err));
    EXPECT_EQ(err, "kivo instance is invalid or batch_size < 1");
    std::vector<std::vector<std::vector<float>>> sout;
    EXPECT_FALSE(f.Predict({{{1, 2, 3}}}, {"x"}, {"s"}, sout, &err));
    EXPECT_EQ(err, "kivo instance is invalid or batch input data is empty!");
  }
  {
    // A second structure is refused by rule and the flag sticks.
    CNNForward f(1, 4);
    Load(f);
    // f was fully bound and usable before this call. The refused load alone makes the Predict and
    // SetModelWeights calls below fail, so a caller has to start over with a new object.
    EXPECT_FALSE(f.LoadModelStructureBuf(kModel));
    std::vector<std::vector<float>> out;
    std::string err;
    EXPECT_FALSE(f.Predict({{1, 2, 3}}, {"x"}, {"s"}, out, 1, &err));
    EXPECT_EQ(err, "kivo instance is invalid or batch_size < 1");
    EXPECT_FALSE(f.SetModelWeights(nullptr, nullptr));
    // Queries still answer.
    std::vector<std::string> names;
    EXPECT_TRUE(f.GetInputNameList(names));
  }
  {
    // A buffer length beyond the largest source is refused before any copy.
    CNNForward f(1, 4);
    ASSERT_TRUE(f.LoadModelStructureBuf(kModel));
    const char bytes[8] = {};
    // The length claims 2^62 bytes while the array holds 8, so this passes only if the length is
    // judged before the buffer is read.
    EXPECT_FALSE(f.LoadModelWeightsBuf(bytes, 1ull << 62));
  }
  {
    // Weights buffer after weights are bound: refused, instance invalid.
    CNNForward f(1, 4);
    Load(f);
    EXPECT_FALSE(f.LoadModelWeightsBuf("", 0));
    std::vector<std::vector<float>> out;
    EXPECT_FALSE(f.Predict({{1, 2, 3}}, {"x"}, {"s"}, out, 1, nullptr));
  }
  {
    CNNForward f(1, 4);
    ASSERT_TRUE(f.LoadModelStructureBuf(kModel));
    // The cast selects the overload taking a ThreadSharedWeight. Null is refused there, unlike the
    // pair of null pointers that Load passes.
    EXPECT_FALSE(f.SetModelWeights(static_cast<ThreadSharedWeight*>(nullptr)));
  }
  {
    // The planned batch travels in an int32 dim.
    CNNForward f(1, 1ull << 31);
    // Loading the structure still succeeds with a maximum batch of 2^31. The refusal comes at
    // binding, since that is one more than the int32 limit of 2147483647.
    ASSERT_TRUE(f.LoadModelStructureBuf(kModel));
    EXPECT_FALSE(f.SetModelWeights(nullptr, nullptr));
  }
}

TEST_F(CNNForwardTest, SizeQueries) {
  CNNForward f(1, 4);
  Load(f);
  EXPECT_EQ(f.GetLayerSize("x"), 3);
  // An unknown layer reads as 0 rather than as an error, so callers must treat 0 as "not found".
  EXPECT_EQ(f.GetLayerSize("nope"), 0);
  EXPECT_EQ(f.GetInputSize(), 3u);
  EXPECT_EQ(f.GetOutputSize(), 3u);
  // This is the second constructor argument, not the size of a batch that has run.
  EXPECT_EQ(f.GetLayerMaxBatchSize("s"), 4);
  EXPECT_EQ(f.GetLayerMaxBatchSize("nope"), 0);
  std::string err;
  EXPECT_TRUE(f.CheckModelInputSizeValid({{"x", 3}}, &err));
  EXPECT_FALSE(f.CheckModelInputSizeValid({{"x", 4}}, &err));
  EXPECT_EQ(err, "x input size is error!");
  EXPECT_FALSE(f.CheckModelInputSizeValid({{"q", 4}}, &err));
  EXPECT_EQ(err, "q input doesn't exist in model");
  EXPECT_FALSE(f.CheckModelInputSizeValid({{"q", 4}}, nullptr));
  std::vector<std::string> names;
  // The second argument filters by layer type; a type with no layer in the model makes the call
  // return false.
  EXPECT_TRUE(f.GetLayerNameList(names, "t_copy"));
  EXPECT_EQ(names, std::vector<std::string>{"c"});
  EXPECT_FALSE(f.GetLayerNameList(names, "conv"));
  std::vector<std::vector<float>> state;
  EXPECT_TRUE(f.SetHiddenState(state, "c", 0));
  EXPECT_TRUE(state.empty());
}

TEST_F(CNNForwardTest, LayerSizeSumsDeclaredOutputs) {
  CNNForward f(1, 2);
  // The range 0:4 includes both ends, so p takes five values. Its record gives no output key, so
  // the 5 has to come from the outputs the layer itself declares.
  ASSERT_TRUE(
      f.LoadModelStructureBuf("0 x in(x) out(x) data input(5)\n"
                              "1 p in(x:0:4) out(end) t_split\n"));
  EXPECT_EQ(f.GetLayerSize("p"), 5);
}

TEST_F(CNNForwardTest, LoadsFromFilesAndKivoInfo) {
  // The lone ";" is a node list without entries, so the layer has no inputs and Predict below is
  // given neither data nor input names.
  kivo_test::TempFile structure("0 a in(;) out(end) t_weights kernel(2) weight(w)\n");
  kivo_test::TempFile weights(kivo_test::HeaderWeights({{"w", {5, 6}}}));
  CNNForward f(1, 1);
  ASSERT_TRUE(f.LoadModelStructure(structure.path()));
  ASSERT_TRUE(f.LoadModelWeights(weights.path(), true));
  std::vector<std::vector<float>> out;
  ASSERT_TRUE(f.Predict({}, {}, {"a"}, out, 1, nullptr));
  EXPECT_EQ(out[0], (std::vector<float>{5, 6}));

  std::map<std::string, uint64_t> offsets;
  // The caller owns the returned buffer and releases it through DestoryWeightsBuf. The map
  // receives the position of each named weight within it.
  float* w = ParseWeightsFile(weights.path(), &offsets);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(offsets.at("w"), 0u);
  CNNForward g(1, 1);
  ASSERT_TRUE(g.LoadKIVOInfo("0 a in(;) out(end) t_weights kernel(2) weight(w)\n", w, &offsets));
  ASSERT_TRUE(g.Predict({}, {}, {"a"}, out, 1, nullptr));
  EXPECT_EQ(out[0], (std::vector<float>{5, 6}));
  int32_t n = 0;
  // The layer's weights are the caller's own memory, not a copy: w sits at offset 0 and the same
  // pointer comes back. The buffer must therefore outlive the last Predict of g.
  EXPECT_EQ(g.GetLayerRawWeights("a", &n), w);
  EXPECT_EQ(n, 2);
  // The null entry checks that the release skips empty slots.
  std::vector<float*> bufs{w, nullptr};
  DestoryWeightsBuf(bufs);

  std::string text;
  EXPECT_TRUE(GetStructContent(structure.path(), text));
  EXPECT_FALSE(GetStructContent(structure.path() + ".missing", text));
}

TEST_F(CNNForwardTest, SteadyLoopAllocatesNothing) {
  CNNForward f(1, 8);
  Load(f,
       "0 x in(x) out(x) data input(3)\n"
       "1 c in(x:0:2) out(c) t_scratch input(3)\n"
       "2 s in(c:0:2;x:0:2) out(end) t_sum output(3)\n");
  // 12 values at 3 per sample make the batch of 4 used below.
  std::vector<std::vector<float>> in{std::vector<float>(12, 1.5f)}, out;
  std::string err;
  // Warm up: the pool keeps the blocks of the first run.
  ASSERT_TRUE(f.Predict(in, {"x"}, {"s"}, out, 4, &err)) << err;
  // Counting starts after the warm-up run, and out is reused, so its storage already has the right
  // size when the loop begins.
  kivo_test::MallocCounter counter;
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(f.Predict(in, {"x"}, {"s"}, out, 4, &err)) << err;
  EXPECT_EQ(counter.count(), 0u);
  // The per-sample form.
  const std::vector<std::vector<std::vector<float>>> samples(4, {std::vector<float>(3, 1.5f)});
  std::vector<std::vector<std::vector<float>>> sout;
  ASSERT_TRUE(f.Predict(samples, {"x"}, {"s"}, sout, &err)) << err;
  // Drops what the first per-sample run allocated while sout took its shape.
  counter.reset();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(f.Predict(samples, {"x"}, {"s"}, sout, &err)) << err;
  EXPECT_EQ(counter.count(), 0u);
  // The tensor form too.
  Tensor t;
  ASSERT_TRUE(t.Create(MakeShape({2, 3}), kDataTypeFloat32, nullptr));
  std::vector<Tensor> outs;
  // Held outputs keep their block until the next run hands back a new one,
  // so the pool settles on two blocks after two runs.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(kivo_test::PredictTensors(f, {"x"}, {t}, {"s"}, outs, err));
  counter.reset();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(kivo_test::PredictTensors(f, {"x"}, {t}, {"s"}, outs, err)) << err;
  // Letting go of the held outputs is inside the counted span too.
  outs.clear();
  EXPECT_EQ(counter.count(), 0u);
}

TEST_F(CNNForwardTest, ArenaThatCannotBeAllocatedFailsTheBinding) {
  CNNForward f(1, 8);
  ASSERT_TRUE(
      f.LoadModelStructureBuf("0 x in(x) out(x) data input(3)\n"
                              "1 c in(x:0:2) out(end) t_scratch input(3)\n"));
  bool failed_somewhere = false;
  // Fail the n-th allocation of the binding for every n it makes: each
  // either binds or fails cleanly, and the last one planned binds.
  for (uint64_t n = 0; n < 8; ++n) {
    // Each round needs a new instance, because one whose binding failed stays invalid.
    CNNForward g(1, 8);
    ASSERT_TRUE(
        g.LoadModelStructureBuf("0 x in(x) out(x) data input(3)\n"
                                "1 c in(x:0:2) out(end) t_scratch input(3)\n"));
    bool ok;
    {
      // The failer lives only in this inner block, so loading the structure and the Predict below
      // allocate normally.
      kivo_test::MallocFailer failer(n);
      ok = g.SetModelWeights(nullptr, nullptr);
    }
    failed_somewhere = failed_somewhere || !ok;
    std::vector<std::vector<float>> out;
    // Predict must succeed exactly when the binding did; a half-bound instance that still ran
    // would show up here.
    EXPECT_EQ(g.Predict({{1, 2, 3}}, {"x"}, {"c"}, out, 1, nullptr), ok) << n;
  }
  // If no binding had failed, the loop would have proved nothing about failure.
  EXPECT_TRUE(failed_somewhere);
}

// 0x8040 joins two bits of the SSE control register: 0x8000 is flush-to-zero and 0x0040 is
// denormals-are-zero. The register belongs to each thread, so the result holds for this thread
// alone.
TEST(LoadTime, FlushToZeroAndDenormalsAreZeroAreSet) {
  // The library's load-time initialiser ran in this (the loading) thread.
  EXPECT_EQ(_mm_getcsr() & 0x8040u, 0x8040u);
}

}  // namespace
}  // namespace kivo

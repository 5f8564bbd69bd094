// Weights shared between instances: several instances bound one after
// another to one ThreadSharedWeight predict in parallel threads with results
// bit-identical to a privately bound instance; host commits on a shared
// instance copy on write; the arena's slices, refusals and rebinding.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "layers/fc_layer.h"
#include "layers/gru_layer.h"
#include "layers/lstm_layer.h"
#include "runtime/cnnforward.h"
#include "runtime/graph.h"
#include "tests/support/float_util.h"
#include "tests/support/model_util.h"
#include "tests/support/tier.h"

namespace kivo {
namespace {

using kivo_test::HeaderWeights;
using kivo_test::Random;
using kivo_test::TempFile;

// fc (float32, bias, relu), lstm (float32), gru (bfloat16), fc (int8).
const char kModel[] =
    "0 a in(a) out(a) data input(8)\n"
    "1 f in(a:0:7) out(end) fc input(8) kernel(20) bias(true) activation(relu) weight(wf)\n"
    "2 x in(x) out(x) data input(3 4)\n"
    "3 h0 in(h0) out(h0) data input(6)\n"
    "4 c0 in(c0) out(c0) data input(6)\n"
    "5 l in(x:0:11;h0:0:5;c0:0:5) out(end) lstm input(4) output(6) time_step(3) weight(wl)\n"
    "6 g in(x:0:11;h0:0:5) out(end) gru input(4) output(6) time_step(3) quant(bfloat16) "
    "weight(wg)\n"
    "7 q in(a:0:7) out(end) fc input(8) kernel(12) bias(true) quant(int8) weight(wq)\n";

// bfloat16 matrix (the upper halves of random floats), padded, then bias.
std::vector<float> Bf16Block(size_t n, size_t bias, uint32_t seed) {
  const std::vector<float> w = Random(n, seed, -0.5f, 0.5f);
  // One spare zero element lets an odd n fill whole floats: n = 5 gives 3 floats, whose 12 bytes
  // take all 6 elements. For an even n the spare element is not copied.
  std::vector<uint16_t> bits(n + 1, 0);
  for (size_t i = 0; i < n; ++i) {
    uint32_t b;
    std::memcpy(&b, &w[i], 4);
    // The low half is cut off, not rounded; the sign, exponent and top 7 mantissa bits remain.
    bits[i] = static_cast<uint16_t>(b >> 16);
  }
  std::vector<float> v((n + 1) / 2);
  std::memcpy(v.data(), bits.data(), v.size() * 4);
  const std::vector<float> b = Random(bias, seed + 1);
  // The padding above puts the bias on a float boundary, where it stays full float32.
  v.insert(v.end(), b.begin(), b.end());
  return v;
}

// Lays out three leading floats, then n one-byte codes padded to whole floats, then the bias as
// float32. For n = 96 and bias = 12 that is 3 + 24 + 12 = 39 floats.
std::vector<float> Int8Block(size_t n, size_t bias, uint32_t seed) {
  std::vector<float> v(3 + (n + 3) / 4);
  v[0] = 0.02f;
  v[1] = -1.0f;
  v[2] = 0.004f;
  std::mt19937 rng(seed);
  std::vector<signed char> codes(n);
  // Covers the whole signed byte range, -128 to 127.
  for (auto& c : codes) c = static_cast<signed char>(static_cast<int>(rng() % 256) - 128);
  // Only n bytes are copied; when n is not a multiple of 4, the last code slot keeps the zeros it
  // was created with.
  std::memcpy(&v[3], codes.data(), n);
  const std::vector<float> b = Random(bias, seed + 1);
  v.insert(v.end(), b.begin(), b.end());
  return v;
}

// The keys must match the weight(...) names in kModel, and each block must have the length its
// layer expects, such as 8 * 20 + 20 = 180 floats for wf.
std::string ModelWeights() {
  // lstm: 4H = 24 rows of K = 10, 24 bias; gru: 12 x 10 and 6 x 10 (bf16).
  return HeaderWeights({{"wf", Random(8 * 20 + 20, 1)},
                        {"wl", Random(24 * 10 + 24, 2, -0.5f, 0.5f)},
                        {"wg",
                         [] {
                           // Gates first, candidate second, each with its own bias: 60 + 12
                           // floats, then 30 + 6, so 108 in all.
                           std::vector<float> w = Bf16Block(120, 12, 3);
                           const std::vector<float> c = Bf16Block(60, 6, 4);
                           w.insert(w.end(), c.begin(), c.end());
                           return w;
                         }()},
                        {"wq", Int8Block(96, 12, 5)}});
}

struct Inputs {
  std::vector<float> a, x, h0, c0;
};

// The same seed and batch give the same inputs, so a threaded run can be compared with a reference
// computed earlier. Each batch item takes 8, 3 * 4 = 12, 6 and 6 values.
Inputs MakeInputs(uint32_t seed, int batch) {
  return {Random(8 * batch, seed), Random(12 * batch, seed + 1), Random(6 * batch, seed + 2),
          Random(6 * batch, seed + 3)};
}

// Predict returns results in this order, so index 0 is the output of f, which the copy-on-write
// test relies on.
const std::vector<std::string> kOutputs = {"f", "l:0", "l:1", "l:2", "g:0", "g:1", "q"};

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
// prediction the caller still gets whatever is in out.
std::vector<std::vector<float>> Predict(CNNForward& m, const Inputs& in, int batch) {
  std::vector<std::vector<float>> out;
  std::string err;
  EXPECT_TRUE(
      m.Predict({in.a, in.x, in.h0, in.c0}, {"a", "x", "h0", "c0"}, kOutputs, out, batch, &err))
      << err;
  return out;
}

// Each test gets its own shared object built from the two temporary files. Instances bound inside
// a test body are destroyed before TearDown releases the buffer they point into.
class SharedWeights : public testing::Test {
 protected:
  void SetUp() override {
    shared = CreateThreadSharedWeight(structure.path(), weights.path());
    ASSERT_NE(shared, nullptr);
  }
  void TearDown() override { DestroyThreadSharedWeight(shared); }
  // Takes a byte copy, so comparing two snapshots reveals any write to the packed buffer in
  // between.
  std::vector<unsigned char> Snapshot() const {
    const auto* p = static_cast<const unsigned char*>(shared->packed);
    return std::vector<unsigned char>(p, p + shared->packed_size);
  }

  TempFile structure{kModel, ".kivo"};
  TempFile weights{ModelWeights(), ".bin"};
  ThreadSharedWeight* shared = nullptr;
};

TEST_F(SharedWeights, ThreadsOnSharedInstancesMatchAPrivateInstance) {
  constexpr int kThreads = 4, kRuns = 3, kBatch = 3;
  CNNForward priv(1, kBatch);
  ASSERT_TRUE(priv.LoadModelStructure(structure.path()));
  ASSERT_TRUE(priv.LoadModelWeights(weights.path(), true));
  // Indexed as [thread][run][output]. The reference is computed on one thread before any shared
  // instance exists.
  std::vector<std::vector<std::vector<std::vector<float>>>> want(kThreads);
  for (int t = 0; t < kThreads; ++t)
    for (int r = 0; r < kRuns; ++r)
      want[t].push_back(Predict(priv, MakeInputs(10 * t + r, kBatch), kBatch));

  // Bound one after another; each rewrites the buffer with the same bytes.
  std::vector<std::unique_ptr<CNNForward>> models;
  std::vector<unsigned char> first;
  for (int t = 0; t < kThreads; ++t) {
    models.push_back(std::make_unique<CNNForward>(1, kBatch));
    ASSERT_TRUE(models.back()->LoadModelStructure(structure.path()));
    ASSERT_TRUE(models.back()->SetModelWeights(shared));
    // The first binding supplies the reference bytes; the later ones must reproduce them.
    if (t == 0) first = Snapshot();
    EXPECT_EQ(Snapshot(), first) << "after binding " << t;
  }

  // Sized before the threads start, so each thread appends only to its own got[t] and no lock is
  // needed.
  std::vector<std::vector<std::vector<std::vector<float>>>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRuns; ++r)
        got[t].push_back(Predict(*models[t], MakeInputs(10 * t + r, kBatch), kBatch));
    });
  // All threads must finish before got and the packed buffer are read below.
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t)
    for (int r = 0; r < kRuns; ++r)
      for (size_t o = 0; o < kOutputs.size(); ++o) {
        // A fatal check, because memcmp below would read past the end of a shorter reference.
        ASSERT_EQ(got[t][r][o].size(), want[t][r][o].size());
        // Comparing bytes also tells +0 from -0, which a float comparison would not.
        EXPECT_EQ(std::memcmp(got[t][r][o].data(), want[t][r][o].data(), got[t][r][o].size() * 4),
                  0)
            << "thread " << t << " run " << r << " output " << kOutputs[o];
      }
  // Predicting must leave the packed buffer as binding left it.
  EXPECT_EQ(Snapshot(), first);
}

// Instance a is edited and committed while b, bound to the same buffer, serves as the control.
TEST_F(SharedWeights, HostCommitCopiesOnWrite) {
  CNNForward a(1, 1), b(1, 1);
  for (CNNForward* m : {&a, &b}) {
    ASSERT_TRUE(m->LoadModelStructure(structure.path()));
    ASSERT_TRUE(m->SetModelWeights(shared));
  }
  const Inputs in = MakeInputs(77, 1);
  const auto before = Predict(b, in, 1);
  const std::vector<unsigned char> packed = Snapshot();

  int32_t size = 0;
  float* w = a.GetLayerDynamicWeights("f", &size);
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(size, 8 * 20 + 20);
  // Negates the matrix only; the 20 bias values after it keep their values.
  for (int i = 0; i < 8 * 20; ++i) w[i] = -w[i];
  ASSERT_TRUE(a.CommitLayerWeights("f"));
  ASSERT_TRUE(a.CommitLayerWeights("l"));  // a repack of the same weights
  ASSERT_TRUE(a.CommitLayerWeights("g"));
  ASSERT_TRUE(a.CommitLayerWeights("q"));
  EXPECT_EQ(Snapshot(), packed) << "a commit wrote into the shared buffer";

  const auto after_a = Predict(a, in, 1);
  // Only f was changed. The other layers were repacked from unchanged weights, so their outputs
  // must be equal.
  EXPECT_NE(after_a[0], before[0]);
  for (size_t o = 1; o < kOutputs.size(); ++o) EXPECT_EQ(after_a[o], before[o]) << kOutputs[o];
  EXPECT_EQ(Predict(b, in, 1), before);
  // The shared weights array itself is untouched too.
  EXPECT_EQ(shared->weights[shared->weight_offsets.at("wf")], -w[0]);
}

TEST_F(SharedWeights, ArenaSlicesFollowDescriptionOrder) {
  Graph g(1, 1);
  ASSERT_TRUE(g.LoadStructure(structure.path()));
  ASSERT_TRUE(g.SetWeights(shared));
  const char* base = static_cast<const char*>(shared->packed);
  uint64_t at = 0;
  // Checks that a slice starts at the running offset, then advances by its size rounded up to 128
  // bytes: 100 floats are 400 bytes and advance it by 512. The calls must therefore follow the
  // order of the layers in the description.
  auto expect_slice = [&](const float* p, uint64_t slots, const char* what) {
    EXPECT_EQ(reinterpret_cast<const char*>(p) - base, static_cast<int64_t>(at)) << what;
    at += (slots * 4 + 127) / 128 * 128;
  };
  auto* f = dynamic_cast<FCLayer*>(g.FindLayer("f"));
  auto* l = dynamic_cast<LSTMLayer*>(g.FindLayer("l"));
  auto* gr = dynamic_cast<GRULayer*>(g.FindLayer("g"));
  auto* q = dynamic_cast<FCLayer*>(g.FindLayer("q"));
  expect_slice(f->packed_weights, f->GetPackedWeightsSize(), "f");
  expect_slice(l->packed_weights, l->GetPackedWeightsSize(), "l");
  // This layer takes two consecutive slices. K is 4 inputs + 6 outputs = 10, with 12 gate rows and
  // 6 candidate rows.
  expect_slice(gr->gate_packed, gr->GetPackedSizeMNK(1, 12, 10), "g gates");
  expect_slice(gr->cand_packed, gr->GetPackedSizeMNK(1, 6, 10), "g candidate");
  expect_slice(q->packed_weights, q->GetPackedWeightsSize(), "q");
  // The rounded slices fill the buffer exactly, with nothing left over at the end.
  EXPECT_EQ(at, shared->packed_size);

  // Binding an own array afterwards drops the arena and leaves the shared
  // buffer alone.
  const std::vector<unsigned char> packed = Snapshot();
  std::vector<float> own(shared->weights, shared->weights + shared->weights_count);
  WeightOffsets offsets = shared->weight_offsets;
  ASSERT_TRUE(g.SetWeights(own.data(), &offsets));
  for (Layer* layer : {static_cast<Layer*>(f), static_cast<Layer*>(l), static_cast<Layer*>(gr)})
    EXPECT_EQ(layer->share_pool, nullptr);
  const char* fp = reinterpret_cast<const char*>(f->packed_weights);
  // The new packed weights must lie outside the arena, before its start or at or past its end.
  EXPECT_TRUE(fp < base || fp >= base + shared->packed_size);
  EXPECT_EQ(Snapshot(), packed);
  // And binding the shared object again takes the same slices.
  ASSERT_TRUE(g.SetWeights(shared));
  // f comes first in the description, so its slice starts at offset 0.
  EXPECT_EQ(reinterpret_cast<const char*>(f->packed_weights), base);
}

// The tier is forced before anything is packed because the byte counts below are those of the avx2
// layout.
TEST(SharedWeightsSizes, TwoFcLayersOf100And40Floats) {
  kivo_test::ScopedTier tier(kivo_test::Tier::kAvx2);
  // Packed sizes 4 + (16*5 + 16) = 100 and 8 + (16 + 16) = 40 floats.
  const TempFile structure(
      "0 a in(a) out(a) data input(5)\n"
      "1 f in(a:0:4) out(end) fc input(5) kernel(4) weight(w1)\n"
      "2 b in(b) out(b) data input(1)\n"
      "3 e in(b:0:0) out(end) fc input(1) kernel(8) weight(w2)\n");
  const TempFile weights(HeaderWeights({{"w1", Random(20, 1)}, {"w2", Random(8, 2)}}));
  ThreadSharedWeight* shared = CreateThreadSharedWeight(structure.path(), weights.path());
  ASSERT_NE(shared, nullptr);
  // 400 bytes round up to 512 and 160 to 256, which makes 768. The second layer therefore starts
  // at byte 512.
  EXPECT_EQ(shared->packed_size, 768u);
  Graph g(1, 1);
  ASSERT_TRUE(g.LoadStructure(structure.path()));
  ASSERT_TRUE(g.SetWeights(shared));
  const char* base = static_cast<const char*>(shared->packed);
  EXPECT_EQ(
      reinterpret_cast<char*>(dynamic_cast<FCLayer*>(g.FindLayer("f"))->packed_weights) - base, 0);
  EXPECT_EQ(
      reinterpret_cast<char*>(dynamic_cast<FCLayer*>(g.FindLayer("e"))->packed_weights) - base,
      512);
  DestroyThreadSharedWeight(shared);
}

TEST_F(SharedWeights, BindingsThatDoNotFitAreRefused) {
  // Another packed size: a wider first layer.
  std::string other = kModel;
  // Both strings are 10 characters long, and only the first fc layer has this kernel size.
  other.replace(other.find("kernel(20)"), 10, "kernel(40)");
  CNNForward m1(1, 1);
  ASSERT_TRUE(m1.LoadModelStructureBuf(other));
  EXPECT_FALSE(m1.SetModelWeights(shared));

  // Same packed size, but the int8 layer's part (without its bias removed
  // from the file) passes the weights count: a bare file of exact size.
  const std::string text =
      "0 a in(a) out(a) data input(4)\n1 f in(a:0:3) out(end) fc input(4) kernel(3) bias(true)\n";
  const TempFile s2(text);
  // The matrix takes 4 * 3 = 12 floats and the bias 3 more, so creation must fail.
  const TempFile w2(kivo_test::BareWeights(std::vector<float>(12, 0.5f)));  // 15 needed
  EXPECT_EQ(CreateThreadSharedWeight(s2.path(), w2.path()), nullptr);
  const TempFile s3(
      "0 a in(a) out(a) data input(4)\n1 f in(a:0:3) out(end) fc input(4) kernel(3)\n");
  // Without the bias, the same 12 floats are enough.
  ThreadSharedWeight* small = CreateThreadSharedWeight(s3.path(), w2.path());
  ASSERT_NE(small, nullptr);
  CNNForward m2(1, 1);
  ASSERT_TRUE(m2.LoadModelStructureBuf(text));
  // The structure of m2 has the bias and needs 15 values, while this shared object was built from
  // 12.
  EXPECT_FALSE(m2.SetModelWeights(small));
  DestroyThreadSharedWeight(small);

  EXPECT_EQ(CreateThreadSharedWeight(structure.path(), "/nonexistent/weights"), nullptr);
  // Null must be accepted here: TearDown passes it when SetUp could not create the object.
  DestroyThreadSharedWeight(nullptr);
  CNNForward m3(1, 1);
  ASSERT_TRUE(m3.LoadModelStructure(structure.path()));
  EXPECT_FALSE(m3.SetModelWeights(static_cast<ThreadSharedWeight*>(nullptr)));
}

}  // namespace
}  // namespace kivo

// The "embedding_lookup" type: float32 tables through the registry and the
// graph in every Predict form, tables of every other element type through
// the tensor form, each row compared byte for byte; ids truncated toward
// zero and checked before the copy; parsing, sizes in 64 bits, the table
// over the bound weights, and the failing runs.
#include "layers/embedding_lookup_layer.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "runtime/cnnforward.h"
#include "runtime/config_parser.h"
#include "tests/support/float_util.h"
#include "tests/support/layer_harness.h"
#include "tests/support/layer_util.h"
#include "tests/support/model_util.h"

namespace kivo {
namespace {

using kivo_test::Values;

struct Table {
  int V, D, L;
};

Table Read(const std::string& rest) {
  ConfigParser r;
  EXPECT_TRUE(r.Parse("1 L in(x) out(L) embedding_lookup " + rest)) << rest;
  const int share = r.get_share_layer();
  return {r.get_input()[0], r.get_output()[0], share > 0 ? share : 1};
}

// Ids of `count` lookups inside [0, V): whole, fractional and slightly
// negative values (truncated toward zero, -0.5 reads row 0), and V - 1.
std::vector<float> Ids(int count, int V, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<float> ids(count);
  for (int i = 0; i < count; ++i) {
    const float row = float(rng() % V);
    switch (i % 4) {
      case 0:
        ids[i] = row;
        break;
      case 1:
        ids[i] = row + 0.9f;
        break;
      case 2:
        ids[i] = -0.5f;
        break;
      default:
        ids[i] = float(V - 1);
        break;
    }
    if (ids[i] >= float(V)) ids[i] = float(V - 1);
  }
  return ids;
}

// clang-format off
const char* const kRecords[] = {
    "input(10) output(1)",
    "input(7) output(4) share_layer(3)",
    "input(50) output(16) share_layer(5)",
    "input(9) output(5) share_layer(0)",
    "input(3) output(33) share_layer(-3)",
    "input(1) output(300) share_layer(2)",
    // Past 1 MiB: rows fetched ahead.
    "input(70000) output(4) share_layer(40)",
};
// clang-format on

class EmbeddingRecord : public testing::TestWithParam<const char*> {};

TEST_P(EmbeddingRecord, Float32RowsCopied) {
  const std::string rest = GetParam();
  const Table t = Read(rest);
  const int batch = 3;
  const std::vector<float> table = kivo_test::Random(size_t(t.V) * t.D, 9 + t.D);
  const std::vector<float> ids = Ids(batch * t.L, t.V, 4);
  kivo_test::LayerHarness h("embedding_lookup " + rest + " weight(e)");
  h.Input({t.L}).Batch(batch).InputValues(0, ids).Weights(table);
  h.Check(rest, [&](const Values&) {
    Values out(1);
    for (float id : ids) {
      const int row = int(std::trunc(id));
      out[0].insert(out[0].end(), &table[size_t(row) * t.D], &table[size_t(row + 1) * t.D]);
    }
    return out;
  });
}

INSTANTIATE_TEST_SUITE_P(Records, EmbeddingRecord, testing::ValuesIn(kRecords),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return kivo_test::CaseName(std::string("embedding_lookup ") +
                                                      info.param);
                         });

// A table of each other type is looked up without conversion: rows of
// D x element size bytes, packed tightly in the weights array. D of 1, 3
// and 4 gives rows of 1, 2, 4, 8, 16 and 32 bytes (each its fixed-size
// copy) and of sizes between them.
TEST(EmbeddingLookupLayer, EveryElementTypeCopiedByteForByte) {
  for (const char* type :
       {"int8", "uint8", "int16", "uint16", "int32", "uint32", "float16", "bfloat16", "float64"}) {
    for (const int D : {1, 3, 4}) {
      SCOPED_TRACE(std::string(type) + " D=" + std::to_string(D));
      const DLDataTypeInfo* info = DLDataTypeInfo::From(std::string(type));
      ASSERT_NE(info, nullptr);
      const size_t esize = info->ElementSize();
      const size_t row = D * esize;
      const int V = 7, L = 2, batch = 2;
      std::vector<unsigned char> bytes(V * row);
      std::mt19937 rng(static_cast<uint32_t>(row));
      for (unsigned char& c : bytes) c = static_cast<unsigned char>(rng());
      std::vector<float> w((bytes.size() + 3) / 4);
      std::memcpy(w.data(), bytes.data(), bytes.size());

      kivo_test::LayerHarness h("embedding_lookup input(7) output(" + std::to_string(D) +
                                ") share_layer(2) weight(e) weight_dtype(" + type + ")");
      h.Input({L}).Batch(batch).Weights(w);
      const std::vector<float> ids = {6.0f, 0.2f, 3.99f, -0.9f};
      Tensor in;
      ASSERT_TRUE(in.Create(MakeShape({batch, L}), kDataTypeFloat32, nullptr));
      std::memcpy(in.data, ids.data(), 16);
      h.CheckTensors(type, {in}, [&](const std::vector<Tensor>&) {
        Tensor out;
        EXPECT_TRUE(out.Create(MakeShape({batch, L, D}), info->dtype, nullptr));
        const int rows[] = {6, 0, 3, 0};
        for (int i = 0; i < 4; ++i)
          std::memcpy(out.ptr<char>() + i * row, &bytes[rows[i] * row], row);
        return std::vector<Tensor>{out};
      });
    }
  }
}

// ---- Parsing and sizes -----------------------------------------------------

std::unique_ptr<EmbeddingLookupLayer> Parsed(const std::string& rest) {
  return kivo_test::ParsedAs<EmbeddingLookupLayer>("1 e in(x) out(e) embedding_lookup " + rest);
}

TEST(EmbeddingLookupLayer, Registered) {
  kivo_test::ExpectRegisteredAs<EmbeddingLookupLayer>({"embedding_lookup"});
  EmbeddingLookupLayer fresh;
  EXPECT_EQ(fresh.id_count, 0);
  EXPECT_EQ(fresh.table.data, nullptr);
  EXPECT_EQ(fresh.table.device.device_type, 1);
  EXPECT_EQ(fresh.GetWeightsSize(), 0u);
}

TEST(EmbeddingLookupLayer, DeclaredShapesTableAndWeightsSize) {
  const struct {
    const char* rest;
    int L;
    DataType type;
    uint64_t slots;
  } cases[] = {
      {"input(10) output(4)", 1, kDataTypeFloat32, 40},
      {"input(10) output(4) share_layer(0)", 1, kDataTypeFloat32, 40},
      {"input(10) output(4) share_layer(-3)", 1, kDataTypeFloat32, 40},
      {"input(10) output(4) share_layer(6)", 6, kDataTypeFloat32, 40},
      {"input(10) output(1) weight_dtype(int8)", 1, kDataTypeInt8, 3},
      {"input(5) output(3) weight_dtype(float16)", 1, kDataTypeFloat16, 8},
      {"input(5) output(3) weight_dtype(float64)", 1, kDataTypeFloat64, 30},
      {"input(10 99) output(4 99)", 1, kDataTypeFloat32, 40},
      // Past 2^31 elements and 2^32 slots.
      {"input(1048576) output(4096)", 1, kDataTypeFloat32, uint64_t{1} << 32},
      {"input(1048576) output(4096) weight_dtype(int8)", 1, kDataTypeInt8, uint64_t{1} << 30},
  };
  for (const auto& c : cases) {
    std::unique_ptr<EmbeddingLookupLayer> l = Parsed(c.rest);
    ASSERT_NE(l, nullptr) << c.rest;
    const Table t = Read(c.rest);
    EXPECT_TRUE(l->single_io);
    EXPECT_EQ(l->id_count, c.L) << c.rest;
    ASSERT_EQ(l->input_shapes.size(), 1u);
    EXPECT_TRUE(ShapeEqual(l->input_shapes[0], MakeShape({-1, c.L}))) << c.rest;
    ASSERT_EQ(l->output_shapes.size(), 1u);
    EXPECT_TRUE(ShapeEqual(l->output_shapes[0], MakeShape({-1, c.L, t.D}))) << c.rest;
    EXPECT_TRUE(ShapeEqual(l->table.shape, MakeShape({t.V, t.D}))) << c.rest;
    EXPECT_EQ(l->table.dtype, c.type) << c.rest;
    EXPECT_EQ(l->table.data, nullptr);
    EXPECT_EQ(l->GetWeightsSize(), c.slots) << c.rest;
  }
}

// Each is refused while loading, cleanly: a size below 1 would wrap the
// weights count and move the binding of every later layer.
TEST(EmbeddingLookupLayer, RefusesRecordsOutsideLimits) {
  for (const char* rest :
       {"output(4)", "input(10)", "input() output(4)", "input(0) output(4)", "input(10) output(-1)",
        "input(-5) output(4)", "input(10) output(4) weight_dtype(nosuch)",
        "input(10) output(4) weight_dtype(unknown)", "input(10) output(4) weight_dtype(Float32)",
        "input(10) output(100000) share_layer(100000)",
        // Tables whose byte count passes int64: no weights would be bound.
        "input(2147483647) output(2147483647)",
        "input(2147483647) output(1073741824) weight_dtype(float64)"}) {
    CNNForward model(1, 1);
    const std::string text =
        std::string("0 x in(x) out(x) data input(1)\n1 e in(x:0:0) out(end) embedding_lookup ") +
        rest + "\n";
    EXPECT_FALSE(model.LoadModelStructureBuf(text)) << rest;
  }
}

// ---- Direct calls ----------------------------------------------------------

// A layer bound to `w`, planned for `rows` rows of ids.
struct Direct {
  Direct(const std::string& rest, float* w, int rows) : l(Parsed(rest)) {
    EXPECT_NE(l, nullptr) << rest;
    l->SetWeights(w);
    EXPECT_TRUE(l->Init());
    Tensor planned;
    EXPECT_TRUE(planned.Create(nullptr, MakeShape({rows, int(l->id_count)}), kDataTypeFloat32));
    EXPECT_TRUE(l->InitMaxOutput(planned, out, run.opt));
  }
  bool Run(const std::vector<float>& ids) {
    Tensor in;
    EXPECT_TRUE(in.Create(MakeShape({int(ids.size() / l->id_count), int(l->id_count)}),
                          kDataTypeFloat32, nullptr));
    if (!ids.empty()) std::memcpy(in.data, ids.data(), ids.size() * 4);
    return l->Forward(in, out, run.opt);
  }

  kivo_test::DirectRun run;
  std::unique_ptr<EmbeddingLookupLayer> l;
  Tensor out;
};

// The first id outside [0, V) fails the run: the rows before it are
// written, the rest are not. NaN and values past int32 convert to the most
// negative int.
TEST(EmbeddingLookupLayer, StopsAtTheFirstBadId) {
  std::vector<float> w = {10, 11, 20, 21, 30, 31, 40, 41, 50, 51};
  for (float bad : {5.0f, -1.0f, -1.5f, NAN, INFINITY, -INFINITY, 3e9f, -3e9f, 2147483520.0f}) {
    Direct t("input(5) output(2) share_layer(4)", w.data(), 1);
    for (int i = 0; i < 8; ++i) t.out.ptr<float>()[i] = kivo_test::Sentinel();
    EXPECT_FALSE(t.Run({4.5f, -0.5f, bad, 1.0f})) << bad;
    EXPECT_EQ(t.out.ptr<float>()[0], 50);
    EXPECT_EQ(t.out.ptr<float>()[1], 51);
    EXPECT_EQ(t.out.ptr<float>()[2], 10);
    EXPECT_EQ(t.out.ptr<float>()[3], 11);
    for (int i = 4; i < 8; ++i)
      EXPECT_TRUE(kivo_test::SameBits(t.out.ptr<float>()[i], kivo_test::Sentinel())) << bad;
  }
}

TEST(EmbeddingLookupLayer, RefusesOtherIdTypesAndRunsEmptyBatches) {
  std::vector<float> w(8, 1.0f);
  Direct t("input(4) output(2)", w.data(), 2);
  kivo_test::ExpectInputTypeRefused(*t.l, {2, 1}, kDataTypeInt32, 4);
  EXPECT_TRUE(t.Run({}));
  EXPECT_TRUE(ShapeEqual(t.out.shape, MakeShape({0, 1, 2})));
}

// Ids are read as dims[0] rows of L: an input holding fewer is refused
// rather than read past its end.
TEST(EmbeddingLookupLayer, RefusesIdsThatDoNotFillTheRows) {
  std::vector<float> w(8, 1.0f);
  Direct t("input(4) output(2) share_layer(3)", w.data(), 2);
  for (const ShapeType& shape : {MakeShape({2}), MakeShape({2, 2}), MakeShape({2, 3, 2})}) {
    Tensor in;
    ASSERT_TRUE(in.Create(shape, kDataTypeFloat32, nullptr));
    for (int64_t i = 0; i < in.numel(); ++i) in.ptr<float>()[i] = 1.0f;
    EXPECT_FALSE(t.l->Forward(in, t.out, t.run.opt)) << to_string(shape);
  }
}

// A float64 table starts wherever its weights do: 4-byte aligned.
TEST(EmbeddingLookupLayer, MisalignedWideTable) {
  alignas(8) float w[1 + 8];
  const double table[4] = {1.5, -2.25, 3.125, 1e300};
  std::memcpy(w + 1, table, sizeof table);
  Direct t("input(4) output(1) share_layer(3) weight_dtype(float64)", w + 1, 1);
  ASSERT_TRUE(t.Run({3, 0, 2}));
  double got[3];
  std::memcpy(got, t.out.data, sizeof got);
  EXPECT_EQ(got[0], 1e300);
  EXPECT_EQ(got[1], 1.5);
  EXPECT_EQ(got[2], 3.125);
}

// The table wraps the bound weights: every Init points it at them again, a
// commit changes nothing, nothing is copied.
TEST(EmbeddingLookupLayer, TableFollowsTheBinding) {
  std::vector<float> w1 = {1, 2, 3, 4}, w2 = {5, 6, 7, 8};
  Direct t("input(2) output(2)", w1.data(), 1);
  EXPECT_EQ(t.l->table.data, w1.data());
  t.l->SetWeights(w2.data());
  EXPECT_EQ(t.l->table.data, w1.data());
  EXPECT_TRUE(t.l->CommitWeights());
  EXPECT_EQ(t.l->table.data, w1.data());
  EXPECT_TRUE(t.l->Init());
  EXPECT_EQ(t.l->table.data, w2.data());
  ASSERT_TRUE(t.Run({1}));
  EXPECT_EQ(t.out.ptr<float>()[0], 7);
}

// Through the public interface: no private copy is offered, a commit is
// accepted and changes nothing, and the lookup reads the caller's array in
// place.
TEST(EmbeddingLookupLayer, CallerArrayReadInPlace) {
  std::vector<float> w = {1, 2, 3, 4, 5, 6};
  CNNForward model(1, 2);
  ASSERT_TRUE(model.LoadModelStructureBuf(
      "0 x in(x) out(x) data input(2)\n"
      "1 e in(x:0:1) out(end) embedding_lookup input(3) output(2) share_layer(2) weight(e)\n"));
  ASSERT_TRUE(model.SetModelWeights(w.data(), nullptr));
  int32_t size = 0;
  EXPECT_EQ(model.GetLayerDynamicWeights("e", &size), nullptr);
  EXPECT_EQ(size, 6);
  EXPECT_EQ(model.GetLayerRawWeights("e", &size), w.data());
  std::vector<std::vector<float>> out;
  std::string err;
  ASSERT_TRUE(model.Predict({{2, 0}}, {"x"}, {"e"}, out, 1, &err)) << err;
  EXPECT_EQ(out[0], (std::vector<float>{5, 6, 1, 2}));
  w[4] = 50;
  EXPECT_TRUE(model.CommitLayerWeights("e"));
  ASSERT_TRUE(model.Predict({{2, 0}}, {"x"}, {"e"}, out, 1, &err)) << err;
  EXPECT_EQ(out[0], (std::vector<float>{50, 6, 1, 2}));
}

// Row offsets in 64 bits: the last rows of a 4 GiB int8 table (reserved,
// only the pages read are touched).
TEST(EmbeddingLookupLayer, RowsPastFourGiB) {
  const uint64_t V = 1 << 20, D = 4096, bytes = V * D;
  void* map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (map == MAP_FAILED) GTEST_SKIP() << "cannot reserve 4 GiB of address space";
  auto* table = static_cast<int8_t*>(map);
  for (uint64_t j = 0; j < D; ++j) {
    table[(V - 1) * D + j] = int8_t(j * 7 + 1);
    table[(V / 2 + 3) * D + j] = int8_t(j * 3 + 2);
    table[D + j] = int8_t(-1);
  }
  {
    Direct t("input(1048576) output(4096) share_layer(3) weight_dtype(int8)",
             static_cast<float*>(map), 1);
    ASSERT_TRUE(t.Run({float(V - 1), float(V / 2 + 3), 1.0f}));
    const int8_t* got = t.out.ptr<int8_t>();
    for (uint64_t j = 0; j < D; ++j) {
      ASSERT_EQ(got[j], int8_t(j * 7 + 1)) << j;
      ASSERT_EQ(got[D + j], int8_t(j * 3 + 2)) << j;
      ASSERT_EQ(got[2 * D + j], int8_t(-1)) << j;
    }
  }
  munmap(map, bytes);
}

}  // namespace
}  // namespace kivo

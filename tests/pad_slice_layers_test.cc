// The "pad" and "strided_slice" layers: records run through the registry
// and the graph against references on raw elements (numpy's np.pad with a
// constant and basic slicing), on float32 and on elements of 1, 2 and 4
// bytes; then the refused records and the failing runs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernels/fp16.h"
#include "runtime/cnnforward.h"
#include "runtime/config_parser.h"
#include "tests/support/element_ref.h"
#include "tests/support/layer_harness.h"
#include "tests/support/model_util.h"

namespace kivo {
namespace {

using kivo_test::CopyElement;
using kivo_test::DimsOf;
using kivo_test::ForEachIndex;
using kivo_test::Offset;
using kivo_test::ZeroTensor;
using Index = std::vector<int32_t>;

// The bytes of v as one element of `type`: integers truncate toward zero,
// float16 through the library's conversion, bfloat16 the upper half.
std::vector<unsigned char> ElementOf(float v, DataType type) {
  std::vector<unsigned char> b(DataTypeSize(type));
  uint32_t bits;
  std::memcpy(&bits, &v, 4);
  const uint16_t h = type == kDataTypeFloat16 ? float32_to_float16(v) : bits >> 16;
  const int32_t i = static_cast<int32_t>(v);
  switch (type) {
    case kDataTypeFloat32:
      std::memcpy(b.data(), &v, 4);
      break;
    case kDataTypeFloat16:
    case kDataTypeBFloat16:
      std::memcpy(b.data(), &h, 2);
      break;
    default:
      std::memcpy(b.data(), &i, b.size());  // little-endian low bytes
  }
  return b;
}

// np.pad(x, ((0, 0), (p0, p1), (p2, p3), (p4, p5)), constant_values=v) of x
// as [N, D1, D2, D3] (item dims padded with 1, counts with 0).
std::vector<Tensor> PadRef(const std::string& record, const std::vector<Tensor>& in) {
  ConfigParser r = kivo_test::ParseRecord(record);
  std::vector<int> item = r.get_input(), p = r.get_padding();
  item.resize(3, 1);
  p.resize(6, 0);
  const std::vector<float> c = r.get_const();
  const std::vector<unsigned char> v = ElementOf(c.empty() ? 0.0f : c[0], in[0].dtype);
  const Index id = {in[0].shape.dims[0], item[0], item[1], item[2]};
  const Index od = {id[0], p[0] + id[1] + p[1], p[2] + id[2] + p[3], p[4] + id[3] + p[5]};
  Tensor out = ZeroTensor(od, in[0].dtype);
  ForEachIndex(od, [&](const Index& o) {
    const Index i = {o[0], o[1] - p[0], o[2] - p[2], o[3] - p[4]};
    bool inside = true;
    for (int k = 1; k < 4; ++k) inside = inside && i[k] >= 0 && i[k] < id[k];
    if (inside) {
      CopyElement(in[0], Offset(id, i), out, Offset(od, o));
    } else {
      std::memcpy(static_cast<char*>(out.data) + Offset(od, o) * v.size(), v.data(), v.size());
    }
  });
  return {out};
}

// x[:, b0:e0:s0, ...] shaped [N, "output"...].
std::vector<Tensor> SliceRef(const std::string& record, const std::vector<Tensor>& in) {
  ConfigParser r = kivo_test::ParseRecord(record);
  const std::vector<int> b = r.get_begin(), s = r.get_stride(), out_item = r.get_output();
  const Index id = DimsOf(in[0]);
  Index od = {id[0]};
  od.insert(od.end(), out_item.begin(), out_item.end());
  Tensor out = ZeroTensor(od, in[0].dtype);
  ForEachIndex(od, [&](const Index& o) {
    Index i = o;
    for (size_t k = 1; k < o.size(); ++k) i[k] = b[k - 1] + o[k] * (s.empty() ? 1 : s[k - 1]);
    CopyElement(in[0], Offset(id, i), out, Offset(od, o));
  });
  return {out};
}

struct Case {
  const char* record;
  std::vector<int> item;
  int batch;
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.record;
}

// clang-format off
const Case kPadCases[] = {
    {"pad input(2 3) padding(1 0 0 1) const(9)",          {2, 3},    2},
    {"pad input(2 3 4) padding(1 2 0 1 3 1) const(-7)",   {2, 3, 4}, 2},
    {"pad input(5) padding(2 3)",                         {5},       3},
    {"pad input(4 1) padding(0 0 5 2) const(3)",          {4, 1},    1},
    // Only the first six counts are read.
    {"pad input(3 4 5) padding(0 0 1 1 1 1 7 7) const(1)", {3, 4, 5}, 2},
};

const Case kSliceCases[] = {
    {"strided_slice input(5) begin(1) end(4) stride(1) output(3)",                   {5},        2},
    {"strided_slice input(5) begin(1) end(5) stride(2) output(2)",                   {5},        2},
    {"strided_slice input(2 4) begin(0 1) end(2 3) stride(1 2) output(2 1)",         {2, 4},     3},
    // Unit steps: runs of 12 elements or fewer one by one, longer ones whole.
    {"strided_slice input(4 30) begin(1 2) end(3 29) stride(1 1) output(2 27)",      {4, 30},    2},
    {"strided_slice input(3 6 20) begin(1 0 3) end(3 6 19) stride(1 1 1) output(2 6 16)", {3, 6, 20}, 2},
    {"strided_slice input(3 6 20) begin(0 2 8) end(3 4 20) stride(1 1 1) output(3 2 12)", {3, 6, 20}, 1},
    {"strided_slice input(3 8 9) begin(0 1 2) end(3 8 9) stride(2 3 4) output(2 3 2)", {3, 8, 9},  2},
    {"strided_slice input(6 10) begin(0 0) end(6 10) stride(5 3) output(2 4)",       {6, 10},    2},
    // An empty slice along one dim.
    {"strided_slice input(4 3) begin(2 0) end(2 3) stride(1 1) output(0 3)",         {4, 3},     2},
    // Lists longer than the item has dims: the values past them are not read.
    {"strided_slice input(5) begin(1 0) end(4 9) stride(1 1) output(3)",             {5},        2},
    {"strided_slice input(2 6) begin(0 1 7) end(2 6 9) stride(1 2 0) output(2 3)",   {2, 6},     2},
};
// clang-format on

class PadRecord : public testing::TestWithParam<Case> {};

// Float32 through every Predict form, then "dtype" of 1, 2 and 4 bytes
// through the tensor form.
TEST_P(PadRecord, MatchesReferenceOnEveryElementSize) {
  const Case& c = GetParam();
  {
    kivo_test::LayerHarness h(c.record);
    h.Input(c.item).Batch(c.batch);
    ASSERT_NO_FATAL_FAILURE(kivo_test::CheckFloat32(
        h, {c.item}, c.batch, c.record,
        [&](const std::vector<Tensor>& in) { return PadRef(c.record, in); }));
  }
  for (const char* type : {"int8", "uint8", "float16", "bfloat16", "int32", "uint32"}) {
    const std::string record = std::string(c.record) + " dtype(" + type + ")";
    kivo_test::LayerHarness h(record);
    h.Input(c.item).Batch(c.batch);
    ASSERT_NO_FATAL_FAILURE(kivo_test::CheckElementType(
        h, {c.item}, c.batch, DLDataTypeInfo::From(type)->dtype, record,
        [&](const std::vector<Tensor>& in) { return PadRef(record, in); }));
  }
}

INSTANTIATE_TEST_SUITE_P(Records, PadRecord, testing::ValuesIn(kPadCases),
                         [](const testing::TestParamInfo<Case>& info) {
                           return kivo_test::CaseName(info.param.record);
                         });

class SliceRecord : public testing::TestWithParam<Case> {};

TEST_P(SliceRecord, MatchesReferenceOnEveryElementSize) {
  const Case& c = GetParam();
  const kivo_test::TensorReference ref = [&](const std::vector<Tensor>& in) {
    return SliceRef(c.record, in);
  };
  kivo_test::LayerHarness h(c.record);
  h.Input(c.item).Batch(c.batch);
  ASSERT_NO_FATAL_FAILURE(kivo_test::CheckFloat32(h, {c.item}, c.batch, c.record, ref));
  for (DataType t : {kDataTypeInt8, kDataTypeFloat16, kDataTypeInt32})
    ASSERT_NO_FATAL_FAILURE(kivo_test::CheckElementType(h, {c.item}, c.batch, t, c.record, ref));
}

INSTANTIATE_TEST_SUITE_P(Records, SliceRecord, testing::ValuesIn(kSliceCases),
                         [](const testing::TestParamInfo<Case>& info) {
                           return kivo_test::CaseName(info.param.record);
                         });

TEST(PadSliceLayers, WorkedExamples) {
  {
    kivo_test::LayerHarness h("pad input(2 3) padding(1 0 0 1) const(9)");
    h.Input({2, 3}).InputValues(0, {1, 2, 3, 4, 5, 6});
    h.Check("pad", [](const kivo_test::Values&) {
      return kivo_test::Values{{9, 9, 9, 9, 1, 2, 3, 9, 4, 5, 6, 9}};
    });
  }
  {
    kivo_test::LayerHarness h(
        "strided_slice input(2 4) begin(0 1) end(2 3) stride(1 2) output(2 1)");
    h.Input({2, 4}).Batch(2).InputValues(0,
                                         {0, 1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 13, 14, 15, 16, 17});
    h.Check("slice", [](const kivo_test::Values&) { return kivo_test::Values{{1, 5, 11, 15}}; });
  }
}

// ---- Refused records and failing runs ------------------------------------

TEST(PadSliceLayers, PadRefusesRecordsOutsideLimits) {
  // clang-format off
  kivo_test::ExpectRecordsRefused({
      "pad input(1 2 3 4) padding(0 0 0 0 0 0 0 0)",
      "pad input(2 3) padding(1 0 0)",
      "pad input(2 3)",
      "pad input(2 3) padding(1 0 -1 0)",
      "pad input(0 3) padding(0 0 0 0)",
      "pad input(2 3) padding(1 0 0 1) dtype(int16)",
      "pad input(2 3) padding(1 0 0 1) dtype(float64)",
      // A name of no registered type.
      "pad input(2 3) padding(1 0 0 1) dtype(int4)",
      // Output sizes are 64-bit sums and products, refused past int32.
      "pad input(5) padding(2147483647 1)",
      "pad input(50000 50000) padding(0 0 0 0)",
  });
  // clang-format on
}

// Every one of these loads (a slice is checked against its input when it
// runs) and every run fails: no hang on a step of 0, no read outside the
// input, no output element left unwritten.
TEST(PadSliceLayers, FailingRuns) {
  struct Bad {
    const char* record;
    std::vector<int> item;
    DataType type;
  };
  // clang-format off
  const Bad cases[] = {
      {"pad input(2 3) padding(1 0 0 1) dtype(int8)",                           {2, 3}, kDataTypeFloat32},
      {"pad input(2 3) padding(1 0 0 1)",                                       {2, 3}, kDataTypeFloat64},
      {"strided_slice input(5) begin(1) end(4) stride(1) output(3)",            {5},    kDataTypeFloat64},
      {"strided_slice input(5) begin(1) end(4) stride(1) output(3)",            {5},    kDataTypeUnknown},
      {"strided_slice input(2 5) begin(0) end(2 5) stride(1 1) output(2 5)",    {2, 5}, kDataTypeFloat32},
      {"strided_slice input(2 5) begin(0 0) end(2) stride(1 1) output(2 5)",    {2, 5}, kDataTypeFloat32},
      {"strided_slice input(5) begin(1) end(4) output(3)",                      {5},    kDataTypeFloat32},
      {"strided_slice input(5) begin(1) end(4) stride(0) output(3)",            {5},    kDataTypeFloat32},
      {"strided_slice input(5) begin(1) end(4) stride(-1) output(3)",           {5},    kDataTypeFloat32},
      {"strided_slice input(5) begin(-1) end(4) stride(1) output(5)",           {5},    kDataTypeFloat32},
      {"strided_slice input(5) begin(3) end(2) stride(1) output(1)",            {5},    kDataTypeFloat32},
      {"strided_slice input(5) begin(1) end(6) stride(1) output(5)",            {5},    kDataTypeFloat32},
      {"strided_slice input(5) begin(1) end(4) stride(2) output(3)",            {5},    kDataTypeFloat32},
      {"strided_slice input(5) begin(1) end(4) stride(1) output(2)",            {5},    kDataTypeFloat32},
      {"strided_slice input(2 5) begin(0 0) end(2 5) stride(1 1) output(10)",   {2, 5}, kDataTypeFloat32},
      // No item dim: neither the unit-step nor the stepped path has a slice.
      {"strided_slice output(4)",                                               {4},    kDataTypeFloat32},
      {"strided_slice begin(0) end(4) stride(2) output(2)",                     {4},    kDataTypeFloat32},
      // Four item dims.
      {"strided_slice input(1 2 3 4) begin(0 0 0 0) end(1 2 3 4) stride(1 1 1 1) output(1 2 3 4)",
                                                                                {1, 2, 3, 4}, kDataTypeFloat32},
  };
  // clang-format on
  for (const Bad& c : cases) kivo_test::ExpectRunFails(c.record, {c.item}, {c.type});
}

}  // namespace
}  // namespace kivo

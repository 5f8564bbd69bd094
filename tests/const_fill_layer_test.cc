// The "data", "const" and "fill" layers and the typed scalar, by record and
// end to end through the public class.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "layers/const_layer.h"
#include "layers/fill_layer.h"
#include "layers/input_layer.h"
#include "layers/typed_scalar.h"
#include "runtime/cnnforward.h"
#include "runtime/layer_factory.h"
#include "tests/support/model_util.h"

namespace kivo {
namespace {

// Keeps only the first ndim entries of the dims array, so that EXPECT_EQ compares and prints plain
// vectors and entries past ndim never matter. It also serves strides, which use the same type.
std::vector<int32_t> Dims(const ShapeType& s) {
  return std::vector<int32_t>(s.dims, s.dims + s.ndim);
}

// Creates the record's layer through the registry and parses it.
std::unique_ptr<Layer> Parse(const std::string& text, bool* ok) {
  ConfigParser record;
  EXPECT_TRUE(record.Parse(text)) << text;
  std::unique_ptr<Layer> l(LayerFactory::CreateLayer(record.get_LAYER_TYPE_E()));
  // EXPECT_NE does not stop the function, so the line below tests the pointer again before it uses
  // it. An unknown layer type then ends as ok == false and a null result instead of a crash.
  EXPECT_NE(l, nullptr) << text;
  *ok = l && l->ParseParams(record);
  return l;
}

// For records that must parse. A refused record is reported here as a failure and comes back as
// null, so callers follow with ASSERT_NE before they touch the layer.
template <typename T>
std::unique_ptr<T> ParseAs(const std::string& text) {
  bool ok = false;
  std::unique_ptr<Layer> l = Parse(text, &ok);
  EXPECT_TRUE(ok) << text;
  // Ownership leaves the base pointer only when parsing succeeded. On failure l still holds the
  // layer and frees it on return.
  return std::unique_ptr<T>(ok ? dynamic_cast<T*>(l.release()) : nullptr);
}

// --- data ------------------------------------------------------------------

TEST(InputLayerTest, DeclaresItsShape) {
  struct Case {
    const char* keys;
    std::vector<int32_t> shape;
  };
  // The expected shape is a leading -1 followed by the listed values. Five values fill six
  // dimensions, but six values would need seven, and then only the leading -1 remains.
  const Case cases[] = {
      {"input(3 4)", {-1, 3, 4}},
      {"input(1 2 3 4 5 6)", {-1}},
      {"", {-1}},
      {"input(0 -2)", {-1, 0, -2}},  // not validated
  };
  for (const Case& c : cases) {
    const std::string text = std::string("0 x in(x) out(x) data ") + c.keys;
    auto l = ParseAs<InputLayer>(text);
    ASSERT_NE(l, nullptr) << text;
    ASSERT_EQ(l->output_shapes.size(), 1u) << text;
    EXPECT_EQ(Dims(l->output_shapes[0]), c.shape) << text;
    EXPECT_TRUE(l->input_shapes.empty());
    EXPECT_FALSE(l->single_io);
    EXPECT_EQ(l->GetWeightsSize(), 0u);
    // Both calls get empty lists and must still succeed, which shows that this layer needs no
    // tensors of its own in order to plan or run.
    std::vector<Tensor*> none;
    LayerOption opt;
    EXPECT_TRUE(l->Forward(none, none, opt));
    EXPECT_TRUE(l->InitMaxOutput(none, none, opt));
  }
}

// --- const -----------------------------------------------------------------

struct ConstCase {
  // Becomes the suffix of the generated test name, so it must be unique within the table and use
  // only letters, digits and underscores.
  const char* name;
  const char* keys;
  // When false, the test stops after the parse result, and the shape, dtype and slots of the row
  // are never read.
  bool ok;
  std::vector<int32_t> shape;
  DataType dtype;
  // Weight size counted in 4-byte float slots and rounded up, not in elements. Three float16
  // values take 6 bytes and so 2 slots; three float64 values take 24 bytes and so 6.
  uint64_t slots;
};

// googletest finds this overload by argument-dependent lookup and prints the case name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const ConstCase& c, std::ostream* os) {
  *os << c.name;
}

class ConstParseTest : public ::testing::TestWithParam<ConstCase> {};

// Runs one row through parsing, then binds an array and calls Init. The order matters: the array
// size comes from the parsed record, and Init needs the pointer that SetWeights stored.
TEST_P(ConstParseTest, Case) {
  const ConstCase& c = GetParam();
  const std::string text = std::string("0 c in(;) out(end) const ") + c.keys;
  bool ok = false;
  std::unique_ptr<Layer> l = Parse(text, &ok);
  ASSERT_EQ(ok, c.ok) << text;
  // A refused record has no shape or size worth checking, and its layer is not initialised.
  if (!c.ok) return;
  ASSERT_EQ(l->output_shapes.size(), 1u);
  EXPECT_EQ(Dims(l->output_shapes[0]), c.shape);
  EXPECT_TRUE(l->input_shapes.empty());
  EXPECT_EQ(l->GetWeightsSize(), c.slots);
  // Init wraps whatever array is bound, typed by weight_dtype.
  std::vector<float> w(c.slots + 1, 0.f);
  // The layer borrows this array, as the pointer comparison below shows, so w has to stay alive
  // and unresized while the tensor is inspected.
  l->SetWeights(w.data());
  ASSERT_TRUE(l->Init());
  const Tensor& t = static_cast<ConstLayer*>(l.get())->const_tensor;
  EXPECT_EQ(t.data, w.data());
  // The null ref_count and allocator go with borrowed memory: releasing the tensor must not free
  // an array that belongs to the caller.
  EXPECT_EQ(t.ref_count, nullptr);
  EXPECT_EQ(t.allocator, nullptr);
  EXPECT_EQ(t.dtype, c.dtype);
  EXPECT_EQ(Dims(t.shape), c.shape);
}

// Constants get a leading 1 where the data layer has -1, since they do not grow with the batch.
// Six values again exceed the six dimensions and leave just {1}, hence one slot. The int8 2x3 case
// holds 6 bytes, which round up to 2 slots. In the last row 65536 * 32768 is 2147483648, one more
// than an int32 can hold, so the record is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConstParseTest,
    ::testing::Values(
        ConstCase{"int8_2x3", "output(2 3) weight_dtype(int8)", true, {1, 2, 3}, kDataTypeInt8, 2},
        ConstCase{"f32_2x3", "output(2 3)", true, {1, 2, 3}, kDataTypeFloat32, 6},
        ConstCase{
            "f32_named", "output(2 3) weight_dtype(float32)", true, {1, 2, 3}, kDataTypeFloat32, 6},
        ConstCase{"f16_odd", "output(3) weight_dtype(float16)", true, {1, 3}, kDataTypeFloat16, 2},
        ConstCase{"f64", "output(3) weight_dtype(float64)", true, {1, 3}, kDataTypeFloat64, 6},
        ConstCase{"uint8_one", "output(1) weight_dtype(uint8)", true, {1, 1}, kDataTypeUInt8, 1},
        ConstCase{"six_values", "output(1 2 3 4 5 6)", true, {1}, kDataTypeFloat32, 1},
        ConstCase{
            "five_values", "output(1 2 1 2 1)", true, {1, 1, 2, 1, 2, 1}, kDataTypeFloat32, 4},
        ConstCase{"zero_dim", "output(2 0)", false, {}, kDataTypeUnknown, 0},
        ConstCase{"negative_dim", "output(-1 3)", false, {}, kDataTypeUnknown, 0},
        ConstCase{"no_output", "weight_dtype(int8)", false, {}, kDataTypeUnknown, 0},
        ConstCase{
            "unregistered_dtype", "output(2) weight_dtype(float)", false, {}, kDataTypeUnknown, 0},
        ConstCase{"count_beyond_int32", "output(65536 32768)", false, {}, kDataTypeUnknown, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Follows the data pointer through planning, a rebinding and a run. The output must point at the
// bound array each time, never at a copy.
TEST(ConstLayerTest, OutputIsAHeaderOverTheWeights) {
  auto l = ParseAs<ConstLayer>("0 c in(;) out(end) const output(2 2)");
  ASSERT_NE(l, nullptr);
  float w1[4] = {1, 2, 3, 4}, w2[4] = {5, 6, 7, 8};
  l->SetWeights(w1);
  ASSERT_TRUE(l->Init());
  LayerOption opt;
  std::vector<Tensor*> none;
  Tensor out;
  // Gives the output a block of its own with another shape, so the checks below prove that
  // pointer, shape and strides are all replaced.
  ASSERT_TRUE(out.Create(MakeShape({3}), kDataTypeFloat32, nullptr));  // released first
  std::vector<Tensor*> outs{&out};
  ASSERT_TRUE(l->InitMaxOutput(none, outs, opt));
  EXPECT_EQ(out.data, w1);
  EXPECT_EQ(out.ref_count, nullptr);
  EXPECT_EQ(Dims(out.shape), (std::vector<int32_t>{1, 2, 2}));
  // Strides count elements and have one entry more than the shape. The first is the total, 1*2*2 =
  // 4, then come 2*2 = 4, 2 and 1.
  EXPECT_EQ(Dims(out.strides), (std::vector<int32_t>{4, 4, 2, 1}));
  // A rebinding followed by Init follows the new array.
  l->SetWeights(w2);
  ASSERT_TRUE(l->Init());
  ASSERT_TRUE(l->Forward(none, outs, opt));
  EXPECT_EQ(out.data, w2);
  // The constant itself as the output changes nothing.
  std::vector<Tensor*> self{&l->const_tensor};
  ASSERT_TRUE(l->Forward(none, self, opt));
  EXPECT_EQ(l->const_tensor.data, w2);
  // With no output tensor there is nowhere to put the header, so Forward has to report failure
  // instead of indexing an empty list.
  std::vector<Tensor*> no_outputs;
  EXPECT_FALSE(l->Forward(none, no_outputs, opt));
}

// --- fill and the typed scalar ---------------------------------------------

struct FillCase {
  const char* name;
  const char* keys;
  bool ok;
  DataType dtype;
  uint32_t bits;  // the element's bytes, little-endian, zero-extended
};

void PrintTo(const FillCase& c, std::ostream* os) {
  *os << c.name;
}

class FillParseTest : public ::testing::TestWithParam<FillCase> {};

// The scalar is already built when ParseParams returns, so these checks need no Init call and no
// weights.
TEST_P(FillParseTest, Case) {
  const FillCase& c = GetParam();
  const std::string text = std::string("1 f in(x) out(end) fill ") + c.keys;
  bool ok = false;
  std::unique_ptr<Layer> l = Parse(text, &ok);
  ASSERT_EQ(ok, c.ok) << text;
  if (!c.ok) return;
  auto* f = static_cast<FillLayer*>(l.get());
  EXPECT_EQ(f->fill_dtype, c.dtype);
  EXPECT_EQ(f->fill_esize, DataTypeSize(c.dtype));
  ASSERT_NE(f->fill_value.data, nullptr);
  EXPECT_EQ(Dims(f->fill_value.shape), (std::vector<int32_t>{1}));
  // Starts at zero and receives only fill_esize bytes, so narrow types are zero-extended rather
  // than sign-extended. An int8 made from 200 reads back as 0xC8.
  uint32_t bits = 0;
  std::memcpy(&bits, f->fill_value.data, f->fill_esize);
  EXPECT_EQ(bits, c.bits) << std::hex << "expected 0x" << c.bits << " got 0x" << bits;
  EXPECT_FALSE(f->single_io);
  EXPECT_TRUE(f->input_shapes.empty());
}

// Only the first value of "const" counts. Integers truncate toward zero, so -3.7 becomes -3, or
// 0xFFFFFFFD. For int32, NaN and values out of range give 0x80000000. For uint8 the truncated
// value wraps, so 258.9 becomes 258 and then 258 - 256 = 2. For uint32, -1 wraps to 0xFFFFFFFF,
// while -1e19 and infinity do not fit an int64 and give 0. The refused rows include float64, which
// a const layer accepts as its weight type.
INSTANTIATE_TEST_SUITE_P(
    Cases, FillParseTest,
    ::testing::Values(
        FillCase{"f32_default", "output(3) const(2.5)", true, kDataTypeFloat32, 0x40200000u},
        FillCase{"f32_first_value", "output(3) const(-1 7) dtype(float32)", true, kDataTypeFloat32,
                 0xBF800000u},
        FillCase{"int32_trunc", "output(3) const(3.7) dtype(int32)", true, kDataTypeInt32, 3u},
        FillCase{"int32_neg_trunc", "output(3) const(-3.7) dtype(int32)", true, kDataTypeInt32,
                 0xFFFFFFFDu},
        FillCase{"int32_nan", "output(3) const(nan) dtype(int32)", true, kDataTypeInt32,
                 0x80000000u},
        FillCase{"int32_too_big", "output(3) const(3e9) dtype(int32)", true, kDataTypeInt32,
                 0x80000000u},
        FillCase{"int32_min", "output(3) const(-2147483648) dtype(int32)", true, kDataTypeInt32,
                 0x80000000u},
        FillCase{"uint8_minus_one", "output(3) const(-1) dtype(uint8)", true, kDataTypeUInt8,
                 0xFFu},
        FillCase{"uint8_wraps", "output(3) const(258.9) dtype(uint8)", true, kDataTypeUInt8, 2u},
        FillCase{"uint8_nan", "output(3) const(nan) dtype(uint8)", true, kDataTypeUInt8, 0u},
        FillCase{"int8_200", "output(3) const(200) dtype(int8)", true, kDataTypeInt8, 0xC8u},
        FillCase{"uint32_minus_one", "output(3) const(-1) dtype(uint32)", true, kDataTypeUInt32,
                 0xFFFFFFFFu},
        FillCase{"uint32_3e9", "output(3) const(3e9) dtype(uint32)", true, kDataTypeUInt32,
                 3000000000u},
        FillCase{"uint32_out_of_int64", "output(3) const(-1e19) dtype(uint32)", true,
                 kDataTypeUInt32, 0u},
        FillCase{"uint32_inf", "output(3) const(inf) dtype(uint32)", true, kDataTypeUInt32, 0u},
        FillCase{"f16_one", "output(3) const(1) dtype(float16)", true, kDataTypeFloat16, 0x3C00u},
        FillCase{"bf16_one", "output(3) const(1) dtype(bfloat16)", true, kDataTypeBFloat16,
                 0x3F80u},
        // 1 + 2^-8 + 2^-9 (0x3F80C000) truncates, where rounding would give 0x3F81.
        FillCase{"bf16_truncates", "output(3) const(1.005859375) dtype(bfloat16)", true,
                 kDataTypeBFloat16, 0x3F80u},
        FillCase{"int16", "output(3) const(1) dtype(int16)", false, kDataTypeUnknown, 0},
        FillCase{"uint16", "output(3) const(1) dtype(uint16)", false, kDataTypeUnknown, 0},
        FillCase{"float64", "output(3) const(1) dtype(float64)", false, kDataTypeUnknown, 0},
        FillCase{"unknown", "output(3) const(1) dtype(unknown)", false, kDataTypeUnknown, 0},
        FillCase{"unregistered", "output(3) const(1) dtype(float)", false, kDataTypeUnknown, 0},
        FillCase{"case_matters", "output(3) const(1) dtype(Int32)", false, kDataTypeUnknown, 0},
        FillCase{"no_const", "output(3) dtype(int32)", false, kDataTypeUnknown, 0},
        FillCase{"no_output", "const(1)", false, kDataTypeUnknown, 0},
        FillCase{"zero_output", "output(3 0) const(1)", false, kDataTypeUnknown, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The declared shape follows the same limit as the data layer: -1 plus five values fits in six
// dimensions, and a sixth value reduces the shape to {-1}.
TEST(FillLayerTest, DeclaredShape) {
  auto five = ParseAs<FillLayer>("1 f in(x) out(end) fill output(1 2 3 4 5) const(1)");
  ASSERT_NE(five, nullptr);
  EXPECT_EQ(Dims(five->output_shapes[0]), (std::vector<int32_t>{-1, 1, 2, 3, 4, 5}));
  auto six = ParseAs<FillLayer>("1 f in(x) out(end) fill output(1 2 3 4 5 6) const(1)");
  ASSERT_NE(six, nullptr);
  EXPECT_EQ(Dims(six->output_shapes[0]), (std::vector<int32_t>{-1}));
}

// Covers element sizes of 1, 2 and 4 bytes. Planning writes the values once at the largest size,
// and later runs only put a smaller shape over the same block.
TEST(FillLayerTest, PlanFillsAndRunsReshape) {
  struct Case {
    const char* dtype;
    const char* value;
    uint64_t esize;
    uint32_t bits;
  };
  // The expected bits follow from the conversion rules: -1 wraps to 0xFF, the upper half of the
  // float -2 (0xC0000000) is 0xC000, and 7.9 truncates to 7.
  const Case cases[] = {
      {"uint8", "-1", 1, 0xFF}, {"bfloat16", "-2", 2, 0xC000}, {"int32", "7.9", 4, 7}};
  for (const Case& c : cases) {
    const std::string text = std::string("1 f in(x) out(end) fill output(3) const(") + c.value +
                             ") dtype(" + c.dtype + ")";
    auto f = ParseAs<FillLayer>(text);
    ASSERT_NE(f, nullptr);
    LayerOption opt;
    // The planning input is a placeholder at the largest batch.
    Tensor x, out;
    // The tensor has a shape but no data, so planning may read only the shape of its input.
    ASSERT_TRUE(x.Create(nullptr, MakeShape({8, 3}), kDataTypeFloat32));
    std::vector<Tensor*> ins{&x}, outs{&out};
    ASSERT_TRUE(f->InitMaxOutput(ins, outs, opt)) << text;
    ASSERT_NE(out.data, nullptr);
    EXPECT_EQ(out.allocator, nullptr);
    EXPECT_EQ(Dims(out.shape), (std::vector<int32_t>{8, 3}));
    EXPECT_EQ(out.element_size(), c.esize);
    // Remembered so that the later run can be shown to reuse the planned memory.
    void* block = out.data;
    // Checks all 8 * 3 = 24 planned elements, stepping by esize bytes because the element type
    // differs between cases.
    for (int64_t i = 0; i < 24; ++i) {
      uint32_t bits = 0;
      std::memcpy(&bits, static_cast<char*>(out.data) + i * c.esize, c.esize);
      ASSERT_EQ(bits, c.bits) << text << " element " << i;
    }
    // A run at batch 2 follows the input's shape, whatever "output" says.
    float two[6] = {};
    // Rewraps the same tensor object, so ins stays valid. Six elements fit within the 24 already
    // filled.
    ASSERT_TRUE(x.Create(two, MakeShape({2, 3}), kDataTypeFloat32));
    ASSERT_TRUE(f->Forward(ins, outs, opt));
    EXPECT_EQ(out.data, block);
    EXPECT_EQ(Dims(out.shape), (std::vector<int32_t>{2, 3}));
    EXPECT_EQ(out.numel(), 6);
    // More elements than were filled while planning are refused.
    float more[27] = {};
    ASSERT_TRUE(x.Create(more, MakeShape({9, 3}), kDataTypeFloat32));
    // 9 * 3 = 27 elements would run past the 24 in the block, so Forward must fail rather than
    // expose unfilled memory.
    EXPECT_FALSE(f->Forward(ins, outs, opt));
  }
}

// Calls the helpers without a layer. One tensor is reused throughout, so each success must also
// replace what the previous call left in it.
TEST(TypedScalarTest, DirectRules) {
  Tensor t;
  EXPECT_FALSE(MakeTypedScalar(1.f, kDataTypeInt16, t));
  EXPECT_NE(t.data, nullptr);  // created before the type is tested
  EXPECT_FALSE(MakeTypedScalar(1.f, static_cast<DataType>(5), t));
  // Truncation toward zero turns -0.9 into 0, where rounding would give -1.
  EXPECT_TRUE(MakeTypedScalar(-0.9f, kDataTypeInt8, t));
  EXPECT_EQ(*static_cast<int8_t*>(t.data), 0);
  // The fraction is dropped first, so -128.5 becomes -128, the smallest int8 value.
  EXPECT_TRUE(MakeTypedScalar(-128.5f, kDataTypeInt8, t));
  EXPECT_EQ(*static_cast<int8_t*>(t.data), -128);
  // Float32 stores NaN unchanged, unlike the integer types. The check uses isnan because NaN never
  // compares equal to itself.
  EXPECT_TRUE(MakeTypedScalar(std::nanf(""), kDataTypeFloat32, t));
  EXPECT_TRUE(std::isnan(*static_cast<float*>(t.data)));
  DataType d = kDataTypeUnknown;
  EXPECT_TRUE(ParseDataTypeName("", &d));
  EXPECT_EQ(d, kDataTypeFloat32);
  EXPECT_TRUE(ParseDataTypeName("uint32", &d));
  EXPECT_EQ(d, kDataTypeUInt32);
  // Preset to a type other than the default, to show that a failed lookup leaves the caller's
  // variable untouched.
  d = kDataTypeInt8;
  EXPECT_FALSE(ParseDataTypeName("int", &d));
  EXPECT_EQ(d, kDataTypeInt8);
}

// --- end to end ------------------------------------------------------------

const char* kModel =
    "0 x in(x) out(x) data input(3)\n"
    "1 c in(;) out(end) const output(2 3) weight(cw)\n"
    "2 f in(x:0:2) out(end) fill output(3) const(2.5)\n"
    "3 q in(x:0:2) out(end) fill output(3) const(-1) dtype(int8)\n"
    "4 k in(;) out(end) const output(5) weight(kw) weight_dtype(uint8)\n";

TEST(ConstFillModelTest, FlatFormFromAHeaderBuffer) {
  CNNForward f(1, 4);
  ASSERT_TRUE(f.LoadModelStructureBuf(kModel));
  // The uint8 constant takes ceil(5 / 4) = 2 float slots.
  const float k_slots[2] = {0, 0};
  // The entries are listed with kw first although c comes first in the model, so the binding has
  // to match them by name and not by position.
  const std::string src = kivo_test::HeaderWeights(
      {{"kw", std::vector<float>(k_slots, k_slots + 2)}, {"cw", {1, 2, 3, 4, 5, 6}}});
  ASSERT_TRUE(f.LoadModelWeightsBuf(src.data(), src.size()));
  // Starts with the largest batch and shrinks on the same object. The fill output must follow with
  // 12, 6 and 3 values, while the constant stays at six because its first dimension is 1.
  for (uint64_t batch : {4u, 2u, 1u}) {
    std::vector<std::vector<float>> out;
    std::string err;
    // The input is all 9, so an output of 2.5 cannot have been copied from it.
    ASSERT_TRUE(
        f.Predict({std::vector<float>(3 * batch, 9.f)}, {"x"}, {"c", "f"}, out, batch, &err))
        << err;
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], (std::vector<float>{1, 2, 3, 4, 5, 6})) << "batch " << batch;
    EXPECT_EQ(out[1], std::vector<float>(3 * batch, 2.5f)) << "batch " << batch;
  }
}

// Reads outputs as tensors instead of flat float vectors, so data pointers and element types can
// be checked as well as values.
TEST(ConstFillModelTest, TensorFormSharesTheCallersArray) {
  CNNForward f(1, 2);
  ASSERT_TRUE(f.LoadModelStructureBuf(kModel));
  // In layer order: c (6 floats), then k (2 slots of uint8 bytes).
  std::vector<float> w{1, 2, 3, 4, 5, 6, 0, 0};
  const uint8_t bytes[5] = {10, 20, 30, 40, 250};
  // Five bytes fill float slot 6 and the first byte of slot 7. The remaining three bytes are
  // padding that the shape {1, 5} does not cover.
  std::memcpy(w.data() + 6, bytes, 5);
  // No offset map is passed, so positions come from layer order alone. The network goes on using
  // this array, so w must not be resized or freed before the last run.
  ASSERT_TRUE(f.SetModelWeights(w.data(), nullptr));
  float xs[6] = {0, 1, 2, 3, 4, 5};
  Tensor x;
  ASSERT_TRUE(x.Create(xs, MakeShape({2, 3}), kDataTypeFloat32));
  std::vector<Tensor> outs;
  std::string err;
  ASSERT_TRUE(kivo_test::PredictTensors(f, {"x"}, {x}, {"c", "q", "k"}, outs, err)) << err;
  ASSERT_EQ(outs.size(), 3u);
  // Equal addresses prove that the constant reaches the caller without a copy. The same check on k
  // below also proves its offset of 6 floats.
  EXPECT_EQ(outs[0].data, w.data());
  EXPECT_EQ(outs[0].dtype, kDataTypeFloat32);
  EXPECT_EQ(Dims(outs[0].shape), (std::vector<int32_t>{1, 2, 3}));
  EXPECT_EQ(outs[1].dtype, kDataTypeInt8);
  EXPECT_EQ(Dims(outs[1].shape), (std::vector<int32_t>{2, 3}));
  for (int i = 0; i < 6; ++i) EXPECT_EQ(static_cast<int8_t*>(outs[1].data)[i], -1) << i;
  EXPECT_EQ(outs[2].data, w.data() + 6);
  EXPECT_EQ(outs[2].dtype, kDataTypeUInt8);
  EXPECT_EQ(Dims(outs[2].shape), (std::vector<int32_t>{1, 5}));
  EXPECT_EQ(std::memcmp(outs[2].data, bytes, 5), 0);
  // A value written into the caller's array shows in the next run.
  w[0] = 42;
  outs.clear();
  // Runs again without rebinding the weights, so the new value can only arrive through the shared
  // array.
  ASSERT_TRUE(kivo_test::PredictTensors(f, {"x"}, {x}, {"c"}, outs, err)) << err;
  EXPECT_EQ(static_cast<float*>(outs[0].data)[0], 42);
}

// Loads the same model in two other ways: from a structure file and a weights file, then from text
// with an array and a name map.
TEST(ConstFillModelTest, FileAndDescriptionWithArray) {
  kivo_test::TempFile structure(kModel);
  kivo_test::TempFile weights(
      kivo_test::HeaderWeights({{"cw", {6, 5, 4, 3, 2, 1}}, {"kw", {0, 0}}}));
  CNNForward from_files(1, 1);
  ASSERT_TRUE(from_files.LoadModelStructure(structure.path()));
  ASSERT_TRUE(from_files.LoadModelWeights(weights.path(), true));
  std::vector<std::vector<float>> out;
  std::string err;
  ASSERT_TRUE(from_files.Predict({{1, 2, 3}}, {"x"}, {"c"}, out, 1, &err)) << err;
  EXPECT_EQ(out[0], (std::vector<float>{6, 5, 4, 3, 2, 1}));

  // Description text plus a caller array bound by name.
  const std::vector<float> w{0, 0, 7, 8, 9, 10, 11, 12};
  // Offsets count floats, not bytes. kw takes slots 0 and 1, so cw starts at 2 and reads 7 to 12.
  // This reverses the layer order, so the map must be obeyed.
  std::map<std::string, uint64_t> offsets{{"kw", 0}, {"cw", 2}};
  CNNForward info(1, 1);
  ASSERT_TRUE(info.LoadKIVOInfo(kModel, w.data(), &offsets));
  out.clear();
  ASSERT_TRUE(info.Predict({{1, 2, 3}}, {"x"}, {"c", "f"}, out, 1, &err)) << err;
  EXPECT_EQ(out[0], (std::vector<float>{7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(out[1], (std::vector<float>{2.5f, 2.5f, 2.5f}));
}

// Each text has a single defect, and loading the structure must already fail on it, before any
// weights are bound. int16 names a real type, but the typed scalar does not support it.
TEST(ConstFillModelTest, DescriptionsWithBadTypesAreRefused) {
  const char* bad[] = {
      "0 x in(x) out(x) data input(3)\n1 f in(x:0:2) out(end) fill output(3) const(1) "
      "dtype(nosuch)\n",
      "0 x in(x) out(x) data input(3)\n1 f in(x:0:2) out(end) fill output(3) const(1) "
      "dtype(int16)\n",
      "0 c in(;) out(end) const output(2) weight_dtype(nosuch)\n",
      "0 c in(;) out(end) const output(0)\n",
      "0 x in(x) out(x) data input(3)\n1 f in(x:0:2) out(end) fill output(3)\n",
  };
  for (const char* text : bad) {
    // A new object for each text, so no state from an earlier refused load can affect the result.
    CNNForward f(1, 1);
    EXPECT_FALSE(f.LoadModelStructureBuf(text)) << text;
  }
}

// The structure is valid and loads. Only the binding can notice that cw has five floats where 2 *
// 3 = 6 are needed, and it must fail there so that no run reads past the entry.
TEST(ConstFillModelTest, ShortWeightsFailTheBinding) {
  CNNForward f(1, 1);
  ASSERT_TRUE(f.LoadModelStructureBuf("0 c in(;) out(end) const output(2 3) weight(cw)\n"));
  const std::string src = kivo_test::HeaderWeights({{"cw", {1, 2, 3, 4, 5}}});
  EXPECT_FALSE(f.LoadModelWeightsBuf(src.data(), src.size()));
}

}  // namespace
}  // namespace kivo

// Tensors: blocks and reference counts, shapes and strides, the type registry.
#include "runtime/tensor.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "runtime/common.h"
#include "runtime/mempool.h"
#include "tests/support/model_util.h"

namespace kivo {
namespace {

// Records what it is asked for; can be told to fail.
class RecordingAllocator : public Allocator {
 public:
  void* Alloc(uint64_t bytes) override {
    // The request is logged before the failure check, so a refused allocation still counts.
    // CreateRefusesWithoutWriting needs this to tell a refusal before the allocator from one after
    // it.
    requests.push_back(bytes);
    return fail ? nullptr : mm_malloc(bytes, 64);
  }
  void Free(void* p) override {
    ++frees;
    mm_free(p);
  }
  void FreeAll() override {}

  std::vector<uint64_t> requests;
  int frees = 0;
  bool fail = false;
};

// Only the first ndim entries are copied, so unused slots never enter a comparison. Rank 0 gives
// an empty vector.
std::vector<int32_t> Dims(const ShapeType& s) {
  return std::vector<int32_t>(s.dims, s.dims + s.ndim);
}

// The count may sit at any address: after 3 int8 elements it starts at byte 3. Copying its bytes
// avoids a misaligned int32 read.
int32_t Count(const Tensor& t) {
  int32_t c;
  std::memcpy(&c, t.ref_count, 4);
  return c;
}

// The state that a default, released or refused tensor must show. The dtype is left out, and a
// failed check does not stop the calling test.
void ExpectEmpty(const Tensor& t, const char* what) {
  EXPECT_EQ(t.data, nullptr) << what;
  EXPECT_EQ(t.ref_count, nullptr) << what;
  EXPECT_EQ(t.allocator, nullptr) << what;
  EXPECT_EQ(t.shape.ndim, 0u) << what;
  EXPECT_EQ(t.strides.ndim, 0u) << what;
  EXPECT_TRUE(t.empty()) << what;
}

TEST(DataTypeTest, Registry) {
  struct Row {
    const char* name;
    DataType value;
    int code, bits;
    uint64_t bytes;
  };
  // "unknown" is a registered type with size 0, which is different from a value with no entry at
  // all. For the others, bytes is bits / 8.
  const Row rows[] = {
      {"unknown", kDataTypeUnknown, 0, 0, 0},    {"float32", kDataTypeFloat32, 2, 32, 4},
      {"float64", kDataTypeFloat64, 2, 64, 8},   {"float16", kDataTypeFloat16, 2, 16, 2},
      {"bfloat16", kDataTypeBFloat16, 4, 16, 2}, {"int8", kDataTypeInt8, 0, 8, 1},
      {"uint8", kDataTypeUInt8, 1, 8, 1},        {"int16", kDataTypeInt16, 0, 16, 2},
      {"uint16", kDataTypeUInt16, 1, 16, 2},     {"int32", kDataTypeInt32, 0, 32, 4},
      {"uint32", kDataTypeUInt32, 1, 32, 4},
  };
  for (const Row& r : rows) {
    const DLDataTypeInfo* by_name = DLDataTypeInfo::From(std::string(r.name));
    const DLDataTypeInfo* by_value = DLDataTypeInfo::From(r.value);
    ASSERT_NE(by_name, nullptr) << r.name;
    // Compares addresses, not contents: the name and the value must lead to one and the same
    // entry.
    EXPECT_EQ(by_name, by_value) << r.name;
    EXPECT_EQ(by_name->dtype, r.value) << r.name;
    EXPECT_EQ(by_name->name, r.name);
    EXPECT_EQ(by_name->code, r.code) << r.name;
    EXPECT_EQ(by_name->bits, r.bits) << r.name;
    EXPECT_EQ(by_name->ElementSize(), r.bytes) << r.name;
    EXPECT_EQ(DataTypeSize(r.value), r.bytes) << r.name;
  }
  EXPECT_EQ(GetName2DtypeInfo().size(), 11u);
  // Unregistered values leave null slots in this table, so its size says nothing and the filled
  // slots are counted instead.
  int registered = 0;
  for (const DLDataTypeInfo* e : GetDtype2Info()) registered += e != nullptr;
  EXPECT_EQ(registered, 11);
}

TEST(DataTypeTest, UnknownValuesAndNames) {
  // None of these values has an entry, including negative and very large ones. The size 0 matches
  // "unknown", so only the null entry tells the two apart.
  for (int v : {3, 7, 22, 31, 32, 33, 1000, -1}) {
    EXPECT_EQ(DLDataTypeInfo::From(static_cast<DataType>(v)), nullptr) << v;
    EXPECT_EQ(DataTypeSize(static_cast<DataType>(v)), 0u) << v;
  }
  // Names must match exactly: a different case, a shortened name or a trailing space finds
  // nothing.
  for (const char* name : {"float", "Float32", "", "int", "float32 "})
    EXPECT_EQ(DLDataTypeInfo::From(std::string(name)), nullptr) << name;
  EXPECT_EQ(GetName2DtypeInfo().size(), 11u);  // lookups never insert
}

TEST(TensorTest, DefaultState) {
  Tensor t;
  ExpectEmpty(t, "default");
  EXPECT_EQ(t.device.device_type, 1);
  EXPECT_EQ(t.device.device_id, 0);
  EXPECT_EQ(t.dtype, kDataTypeUnknown);
  // A tensor without strides counts 0 elements, while a created rank-0 tensor counts 1.
  EXPECT_EQ(t.numel(), 0);
}

// Strides have one entry more than dims: entry i is the product of dims i onwards, and the last is
// 1. For {2, 3} that gives 6, 3, 1, so entry 0 is the element count. A zero dim turns its own
// entry and those before it to 0, as in {4, 0, 2} with 0, 0, 2, 1.
TEST(TensorTest, CreateSizesTheBlockWithItsCount) {
  struct Case {
    const char* what;
    std::vector<int32_t> dims;
    DataType dtype;
    uint64_t bytes;  // elements; the block adds the 4-byte count
    std::vector<int32_t> strides;
  };
  const Case cases[] = {
      {"rank0_f32", {}, kDataTypeFloat32, 4, {1}},
      {"unknown_type", {3}, kDataTypeUnknown, 0, {3, 1}},
      {"int8_odd", {3}, kDataTypeInt8, 3, {3, 1}},
      {"f16_2x3", {2, 3}, kDataTypeFloat16, 12, {6, 3, 1}},
      {"f64_2x3", {2, 3}, kDataTypeFloat64, 48, {6, 3, 1}},
      {"zero_dim", {4, 0, 2}, kDataTypeFloat32, 0, {0, 0, 2, 1}},
      {"rank6", {2, 1, 3, 1, 2, 2}, kDataTypeInt32, 96, {24, 12, 12, 4, 4, 2, 1}},
  };
  for (const Case& c : cases) {
    RecordingAllocator alloc;
    {
      Tensor t;
      ASSERT_TRUE(t.Create(MakeShape(c.dims), c.dtype, &alloc)) << c.what;
      // Exactly one request is made, holding elements and count together: 12 bytes of float16 ask
      // for 16, and an empty tensor still asks for 4.
      ASSERT_EQ(alloc.requests, std::vector<uint64_t>{c.bytes + 4}) << c.what;
      EXPECT_EQ(Dims(t.shape), c.dims) << c.what;
      EXPECT_EQ(Dims(t.strides), c.strides) << c.what;
      EXPECT_EQ(t.numel(), c.strides[0]) << c.what;
      EXPECT_EQ(t.dtype, c.dtype) << c.what;
      EXPECT_EQ(t.allocator, &alloc) << c.what;
      // The count sits right after the last element, unaligned or not.
      EXPECT_EQ(reinterpret_cast<char*>(t.ref_count), static_cast<char*>(t.data) + c.bytes)
          << c.what;
      EXPECT_EQ(Count(t), 1) << c.what;
      // A copy keeps all seven stride entries of a rank-6 tensor.
      Tensor copy(t);
      EXPECT_EQ(Dims(copy.strides), c.strides) << c.what;
    }
    // Both the tensor and its copy have gone out of scope by now, yet their shared block is freed
    // once.
    EXPECT_EQ(alloc.frees, 1) << c.what;
  }
}

TEST(TensorTest, CreateWithoutAllocatorIsAligned) {
  Tensor t;
  // Five uint8 elements put the count at byte 5; the alignment promise is for the data alone.
  ASSERT_TRUE(t.Create(MakeShape({5}), kDataTypeUInt8, nullptr));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(t.data) % 64, 0u);
  EXPECT_EQ(t.allocator, nullptr);
  EXPECT_EQ(Count(t), 1);
}

TEST(TensorTest, CreateRefusesWithoutWriting) {
  struct Case {
    const char* what;
    std::vector<int32_t> dims;
    DataType dtype;
    bool reaches_allocator;
  };
  // 65536 x 32768 is 2^31, one more than int32 holds. 65536 x 65536 x 2 is 2^33, whose low 32 bits
  // are 0, so a check made after 32-bit multiplication would miss it.
  const Case cases[] = {
      {"negative_dim", {2, -1}, kDataTypeFloat32, false},
      {"count_2^31", {65536, 32768}, kDataTypeUnknown, false},
      {"count_wraps_to_small", {65536, 65536, 2}, kDataTypeFloat32, false},
      // The strides, formed from the last dim, pass int32 behind the 0.
      {"zero_hides_stride_overflow", {0, 65536, 65536}, kDataTypeFloat32, false},
      {"type_3", {2}, static_cast<DataType>(3), false},
      {"type_32", {2}, static_cast<DataType>(32), false},
      {"type_1000", {2}, static_cast<DataType>(1000), false},
      {"failed_allocation", {2}, kDataTypeFloat32, true},
  };
  for (const Case& c : cases) {
    RecordingAllocator alloc;
    alloc.fail = true;  // any block handed out would be a fault here
    Tensor t;
    // Gives t a live block first, to show that a failed Create still drops what the tensor held
    // rather than keeping it.
    ASSERT_TRUE(t.Create(MakeShape({4}), kDataTypeFloat32, nullptr));
    EXPECT_FALSE(t.Create(MakeShape(c.dims), c.dtype, &alloc)) << c.what;
    EXPECT_EQ(alloc.requests.size(), c.reaches_allocator ? 1u : 0u) << c.what;
    ExpectEmpty(t, c.what);  // the earlier block was released
  }
  // The system allocator failing behaves alike.
  Tensor t;
  {
    kivo_test::MallocFailer fail(0);
    EXPECT_FALSE(t.Create(MakeShape({2, 2}), kDataTypeFloat32, nullptr));
  }
  ExpectEmpty(t, "mm_malloc failure");
}

TEST(TensorTest, WrappingCreateRefusesWhatTheAllocatingFormRefuses) {
  float block[4] = {};
  struct Case {
    const char* what;
    std::vector<int32_t> dims;
    DataType dtype;
  };
  // The dims 65536 x 32767 give 2147418112, which fits int32, so in the type_1000 case the type
  // alone is the reason for the refusal.
  const Case cases[] = {
      {"type_3", {2}, static_cast<DataType>(3)},
      {"type_32", {2}, static_cast<DataType>(32)},
      {"type_1000", {65536, 32767}, static_cast<DataType>(1000)},
      {"negative_dim", {2, -1}, kDataTypeFloat32},
      {"zero_hides_stride_overflow", {0, 65536, 65536}, kDataTypeFloat32},
  };
  for (const Case& c : cases) {
    Tensor t;
    EXPECT_FALSE(t.Create(block, MakeShape(c.dims), c.dtype)) << c.what;
    ExpectEmpty(t, c.what);
  }
  // Registered types, "unknown" included, wrap as before.
  for (DataType type : {kDataTypeUnknown, kDataTypeFloat32, kDataTypeUInt32}) {
    Tensor t;
    EXPECT_TRUE(t.Create(block, MakeShape({1, 2}), type)) << type;
    EXPECT_EQ(t.data, block);
    EXPECT_EQ(t.numel(), 2);
  }
}

TEST(TensorTest, LargestCountIsAccepted) {
  // A count of 2^31 - 1 fits (element size 0, so only the count is allocated).
  Tensor t;
  ASSERT_TRUE(t.Create(MakeShape({2147483647}), kDataTypeUnknown, nullptr));
  EXPECT_EQ(t.numel(), 2147483647);
  // Creating again on a live tensor replaces its block. The product here is 2147450880, also
  // within int32.
  ASSERT_TRUE(t.Create(MakeShape({65535, 32768}), kDataTypeUnknown, nullptr));
  EXPECT_EQ(t.numel(), 65535 * 32768);
}

TEST(TensorTest, ReferenceCounting) {
  // Any release order frees the block once, at the last release.
  const int orders[][3] = {{0, 1, 2}, {2, 1, 0}, {1, 0, 2}, {1, 2, 0}};
  for (const auto& order : orders) {
    RecordingAllocator alloc;
    Tensor t[3];
    ASSERT_TRUE(t[0].Create(MakeShape({2, 2}), kDataTypeFloat32, &alloc));
    t[1] = t[0];
    // The temporary holds a reference of its own for a moment; it must be handed over or dropped,
    // so the count ends at 3, not 4.
    t[2] = Tensor(t[1]);
    EXPECT_EQ(Count(t[0]), 3);
    // Every handle is released twice. If the second call also lowered the count, it would go from
    // 3 to 1 in the first pass and reach 0 in the second, and the check before the third release
    // would see an early free.
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(alloc.frees, 0) << "before release " << k;
      t[order[k]].Release();
      ExpectEmpty(t[order[k]], "released");
      t[order[k]].Release();  // releasing again does nothing
    }
    EXPECT_EQ(alloc.frees, 1);
  }
}

TEST(TensorTest, AssignmentReleasesAndShares) {
  RecordingAllocator alloc;
  Tensor a, b;
  ASSERT_TRUE(a.Create(MakeShape({3}), kDataTypeFloat32, &alloc));
  ASSERT_TRUE(b.Create(MakeShape({5}), kDataTypeFloat32, &alloc));
  void* block_a = a.data;
  // Here a is the sole owner, so releasing the target before taking the source would free the
  // block that is about to be shared.
  a = a;  // self-assignment changes nothing
  EXPECT_EQ(Count(a), 1);
  b = a;  // b's own block goes, a's is shared
  EXPECT_EQ(alloc.frees, 1);
  EXPECT_EQ(b.data, block_a);
  EXPECT_EQ(Count(a), 2);
  // Assigning between two values sharing one block keeps it alive.
  b = a;
  EXPECT_EQ(Count(a), 2);
  a.Release();
  b = b;
  EXPECT_EQ(Count(b), 1);
  EXPECT_EQ(alloc.frees, 1);
  // c raises the count to 2, b's release lowers it to 1, and assigning an empty tensor drops the
  // last reference. The total of 2 frees is one for each block created above.
  Tensor c(b);
  b.Release();
  c = Tensor();
  EXPECT_EQ(alloc.frees, 2);
}

TEST(TensorTest, WrappedMemoryIsNeverFreed) {
  float values[6] = {1, 2, 3, 4, 5, 6};
  Tensor w;
  ASSERT_TRUE(w.Create(values, MakeShape({2, 3}), kDataTypeFloat32));
  EXPECT_EQ(w.ref_count, nullptr);
  EXPECT_EQ(w.allocator, nullptr);
  EXPECT_EQ(Dims(w.strides), (std::vector<int32_t>{6, 3, 1}));
  {
    // The copy points at the same caller memory without counting it, so the array must outlive
    // both tensors.
    Tensor copy = w;
    EXPECT_EQ(copy.data, values);
    EXPECT_EQ(copy.ref_count, nullptr);
  }
  w.Release();  // the sanitizer would flag a free of stack memory
  ExpectEmpty(w, "wrapped");
  // A negative dim is refused for the wrapping form too.
  EXPECT_FALSE(w.Create(values, MakeShape({-1, 3}), kDataTypeFloat32));
  ExpectEmpty(w, "wrap negative");
}

// With null data there is nothing to let go of, and Release leaves shape and strides alone.
// Wrapped real memory behaves differently: there the shape is cleared, as the test above checks.
TEST(TensorTest, PlaceholderKeepsItsShapeOnRelease) {
  Tensor p;
  ASSERT_TRUE(p.Create(nullptr, MakeShape({8, 3}), kDataTypeFloat32));
  p.Release();
  EXPECT_EQ(Dims(p.shape), (std::vector<int32_t>{8, 3}));
  EXPECT_EQ(Dims(p.strides), (std::vector<int32_t>{24, 3, 1}));
  EXPECT_EQ(p.numel(), 24);
}

// One row for both reshape suites. A result of 0 means accepted, -1 more than one dim to infer,
// and -2 a shape that cannot be applied. For refused rows, shape and strides repeat the starting
// ones, since a failed call must change nothing.
struct ShapeCase {
  const char* name;
  std::vector<int32_t> start;  // empty: a tensor without strides
  std::vector<int32_t> request;
  int result;
  std::vector<int32_t> shape;  // expected afterwards
  std::vector<int32_t> strides;
};

// GoogleTest finds this by argument lookup and prints the case name instead of the raw bytes of
// the struct.
void PrintTo(const ShapeCase& c, std::ostream* os) {
  *os << c.name;
}

// The unknown type has element size 0, so any start shape costs just the 4-byte count. EXPECT is
// used because ASSERT cannot return from a function with a result.
Tensor StartTensor(const std::vector<int32_t>& dims, bool with_strides) {
  Tensor t;
  if (with_strides) {
    EXPECT_TRUE(t.Create(MakeShape(dims), kDataTypeUnknown, nullptr));
  }
  return t;
}

class SetShapeTest : public ::testing::TestWithParam<ShapeCase> {};

TEST_P(SetShapeTest, Case) {
  const ShapeCase& c = GetParam();
  const bool with_strides = !c.start.empty();
  Tensor t = StartTensor(c.start, with_strides);
  EXPECT_EQ(t.SetShape(MakeShape(c.request)), c.result);
  EXPECT_EQ(Dims(t.shape), c.shape);
  EXPECT_EQ(Dims(t.strides), c.strides);
}

// The inferred dim is the count divided by the product of the others: 12 / 4 = 3, and 12 / (2 x 3)
// = 2. Without a -1 the product need only divide the count, so {2, 3} on 12 elements is accepted
// and leaves 6. A zero product fits only a tensor that is already empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetShapeTest,
    ::testing::Values(
        ShapeCase{"infer_batch", {12}, {-1, 4}, 0, {3, 4}, {12, 4, 1}},
        ShapeCase{"infer_middle", {12}, {2, -1, 3}, 0, {2, 2, 3}, {12, 6, 3, 1}},
        ShapeCase{"not_a_multiple", {12}, {-1, 5}, -2, {12}, {12, 1}},
        ShapeCase{"two_inferred", {12}, {-1, -1}, -1, {12}, {12, 1}},
        ShapeCase{"divides_count", {12}, {2, 3}, 0, {2, 3}, {6, 3, 1}},
        ShapeCase{"scalar", {12}, {}, 0, {}, {1}},
        ShapeCase{"no_strides", {}, {-1, 4}, 0, {0, 4}, {0, 4, 1}},
        ShapeCase{"zero_dim_on_count", {12}, {0, 4}, -2, {12}, {12, 1}},
        ShapeCase{"zero_dim_infer_on_count", {12}, {-1, 0}, -2, {12}, {12, 1}},
        ShapeCase{"zero_dim_on_empty", {0, 3}, {-1, 0}, 0, {0, 0}, {0, 0, 1}},
        ShapeCase{"zero_product_on_empty", {0, 3}, {3, 0}, 0, {3, 0}, {0, 0, 1}},
        ShapeCase{"product_overflow", {12}, {65536, 65536}, -2, {12}, {12, 1}},
        // The count is 0, but a stride would pass int32.
        ShapeCase{"zero_dim_stride_overflow", {0}, {0, 65536, 65536}, -2, {0}, {0, 1}},
        ShapeCase{
            "rank6", {24}, {1, 2, 1, 3, -1, 2}, 0, {1, 2, 1, 3, 2, 2}, {24, 24, 12, 12, 4, 2, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

class SetBatchShapeTest : public ::testing::TestWithParam<ShapeCase> {};

// Unlike SetShape, the first dim of the request is not read as a size; it is worked out from the
// current count.
TEST_P(SetBatchShapeTest, Case) {
  const ShapeCase& c = GetParam();
  const bool with_strides = !c.start.empty();
  Tensor t = StartTensor(c.start, with_strides);
  EXPECT_EQ(t.SetBatchShape(MakeShape(c.request)), c.result);
  EXPECT_EQ(Dims(t.shape), c.shape);
  EXPECT_EQ(Dims(t.strides), c.strides);
}

// With items of 3 x 4, a count of 24 gives batch 2 whether the request says -1 or 7, while 25 is
// refused. At rank 1 the item product is 1, so the batch becomes the whole count, 24. An item of
// zero elements is accepted only on an empty tensor, with batch 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetBatchShapeTest,
    ::testing::Values(
        ShapeCase{"infer_batch", {24}, {-1, 3, 4}, 0, {2, 3, 4}, {24, 12, 4, 1}},
        ShapeCase{"batch_dim_ignored", {24}, {7, 3, 4}, 0, {2, 3, 4}, {24, 12, 4, 1}},
        ShapeCase{"not_a_multiple", {25}, {-1, 3, 4}, -2, {25}, {25, 1}},
        ShapeCase{"rank1", {2, 12}, {-1}, 0, {24}, {24, 1}},
        ShapeCase{"no_strides", {}, {-1, 3, 4}, 0, {0, 3, 4}, {0, 12, 4, 1}},
        ShapeCase{"zero_item_on_empty", {0}, {-1, 0}, 0, {0, 0}, {0, 0, 1}},
        ShapeCase{"zero_item_on_count", {24}, {-1, 0}, -2, {24}, {24, 1}},
        ShapeCase{"item_overflow", {24}, {-1, 65536, 65536}, -2, {24}, {24, 1}},
        ShapeCase{"zero_item_stride_overflow", {0}, {-1, 0, 65536, 65536}, -2, {0}, {0, 1}},
        ShapeCase{
            "rank6", {24}, {-1, 1, 2, 1, 3, 2}, 0, {2, 1, 2, 1, 3, 2}, {24, 12, 12, 6, 6, 2, 1}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TensorTest, SetBatchShapeWithoutStridesIsEmpty) {
  Tensor t;
  // The call succeeds and sets the item dims, but the batch comes out as 0 because there are no
  // elements to share out.
  ASSERT_EQ(t.SetBatchShape(MakeShape({-1, 3, 4})), 0);
  EXPECT_TRUE(t.empty());
}

// T must have the byte size of dtype, because the copy length comes from sizeof(T). Half-width
// floats are therefore passed as uint16_t bit patterns. With no values the copy is skipped, as the
// vector's pointer may be null.
template <typename T>
Tensor Filled(std::initializer_list<int32_t> dims, DataType dtype, std::vector<T> values) {
  Tensor t;
  EXPECT_TRUE(t.Create(MakeShape(dims), dtype, nullptr));
  EXPECT_EQ(static_cast<size_t>(t.numel()), values.size());
  if (!values.empty()) std::memcpy(t.data, values.data(), values.size() * sizeof(T));
  return t;
}

// Rank 1 and above end in a line break, rank 0 does not. Byte types print as numbers, not
// characters. The float16 pattern 0xC100 is sign 1, exponent 16 - 15 = 1 and fraction 0.25, so
// -1.25 x 2 = -2.5. An int16 tensor has a registered type, but each element prints as "unknown".
TEST(TensorTest, ToString) {
  EXPECT_EQ(Filled<float>({2, 3}, kDataTypeFloat32, {1, 2, 3, 4, 5, 6}).ToString(),
            "[[1, 2, 3], \n [4, 5, 6]]\n");
  EXPECT_EQ(Filled<float>({3}, kDataTypeFloat32, {0.5f, 3.14159265f, -2}).ToString(),
            "[0.5, 3.14159, -2]\n");
  EXPECT_EQ(Filled<float>({}, kDataTypeFloat32, {2.5f}).ToString(), "2.5");
  EXPECT_EQ(Filled<float>({2, 1, 2}, kDataTypeFloat32, {1, 2, 3, 4}).ToString(),
            "[[[1, 2]], \n [[3, 4]]]\n");
  EXPECT_EQ(Filled<double>({2}, kDataTypeFloat64, {1.25, -7}).ToString(), "[1.25, -7]\n");
  EXPECT_EQ(Filled<int8_t>({2}, kDataTypeInt8, {-3, 127}).ToString(), "[-3, 127]\n");
  EXPECT_EQ(Filled<uint8_t>({2}, kDataTypeUInt8, {255, 0}).ToString(), "[255, 0]\n");
  EXPECT_EQ(Filled<int32_t>({1}, kDataTypeInt32, {-2147483647 - 1}).ToString(), "[-2147483648]\n");
  EXPECT_EQ(Filled<uint32_t>({1}, kDataTypeUInt32, {4294967295u}).ToString(), "[4294967295]\n");
  EXPECT_EQ(Filled<uint16_t>({2}, kDataTypeFloat16, {0x3C00, 0xC100}).ToString(), "[1, -2.5]\n");
  EXPECT_EQ(Filled<uint16_t>({2}, kDataTypeBFloat16, {0x3F80, 0xC020}).ToString(), "[1, -2.5]\n");
  EXPECT_EQ(Filled<uint16_t>({2}, kDataTypeInt16, {1, 2}).ToString(), "[unknown, unknown]\n");
  EXPECT_EQ(Tensor().ToString(), "");
  EXPECT_EQ(Filled<float>({0, 3}, kDataTypeFloat32, {}).ToString(), "");
  Tensor placeholder;
  // A shape without data must print as empty text; reading its two elements would follow a null
  // pointer.
  ASSERT_TRUE(placeholder.Create(nullptr, MakeShape({2}), kDataTypeFloat32));
  EXPECT_EQ(placeholder.ToString(), "");
}

// Dims print as they are, with -1 not resolved, and rank 0 still gets its brackets.
TEST(TensorTest, ShapeToString) {
  EXPECT_EQ(to_string(MakeShape({2, 3})), "[2, 3]");
  EXPECT_EQ(to_string(MakeShape({-1})), "[-1]");
  EXPECT_EQ(to_string(MakeShape({})), "[]");
}

TEST(TensorTest, PaddedCreate) {
  RecordingAllocator alloc;
  Tensor t;
  // c = 1; c = 1 * 3 + 2 = 5; c = 5 * 2 + 1 = 11.
  ASSERT_TRUE(t.Create(MakeShape({2, 3}), {1, 2}, kDataTypeFloat32, &alloc));
  // Padding is part of the block: 11 floats and the count make 48 bytes, though the shape has just
  // 6 elements.
  EXPECT_EQ(alloc.requests, std::vector<uint64_t>{11 * 4 + 4});
  EXPECT_EQ(Dims(t.shape), (std::vector<int32_t>{2, 3}));
  // Padded strides have one entry per dim and no closing 1: 5 is a row with its padding, 11 the
  // whole block.
  EXPECT_EQ(Dims(t.strides), (std::vector<int32_t>{11, 5}));
  EXPECT_EQ(Count(t), 1);
  // Another number of pads leaves no strides (and so an empty tensor).
  ASSERT_TRUE(t.Create(MakeShape({2, 3}), {1}, kDataTypeFloat32, &alloc));
  // A missing pad counts as 0: c = 1 * 3 + 0 = 3; c = 3 * 2 + 1 = 7.
  EXPECT_EQ(alloc.requests.back(), 7u * 4 + 4);
  EXPECT_EQ(t.strides.ndim, 0u);
  // The strides are worked out anew without touching the block, whose 7 elements still hold the 6
  // needed now. Pads that do not match the rank clear the strides again.
  t.SetPadding({0, 0});
  EXPECT_EQ(Dims(t.strides), (std::vector<int32_t>{6, 3}));
  t.SetPadding({});
  EXPECT_EQ(t.strides.ndim, 0u);
  t.Release();
  // A padded count beyond int32 is refused without an allocation.
  const size_t before = alloc.requests.size();
  // The pad makes the difference: 32767 + 1 = 32768, and 32768 x 65536 is 2^31. Without it the
  // count would fit.
  EXPECT_FALSE(t.Create(MakeShape({65536, 32767}), {0, 1}, kDataTypeUnknown, &alloc));
  EXPECT_EQ(alloc.requests.size(), before);
  EXPECT_EQ(t.data, nullptr);
}

TEST(TensorTest, RankAboveSixIsRefused) {
  ShapeType s = MakeShape({1, 1, 1, 1, 1, 1});
  // The seventh dim is written by hand because MakeShape stops at six, as the last check shows.
  s.dims[6] = 1;
  s.ndim = 7;
  Tensor t;
  float v[1];
  EXPECT_FALSE(t.Create(s, kDataTypeFloat32, nullptr));
  EXPECT_FALSE(t.Create(v, s, kDataTypeFloat32));
  ASSERT_TRUE(t.Create(MakeShape({1}), kDataTypeFloat32, nullptr));
  // All dims are 1, so the product equals the tensor's count and only the rank can be the reason
  // for the -2.
  EXPECT_EQ(t.SetShape(s), -2);
  EXPECT_EQ(t.SetBatchShape(s), -2);
  EXPECT_EQ(Dims(t.shape), (std::vector<int32_t>{1}));
  EXPECT_EQ(ShapeCount(s), -1);
  EXPECT_EQ(MakeShape({1, 2, 3, 4, 5, 6, 7}).ndim, 6u);
}

// ShapeCount gives -1 both for a negative dim and for a product beyond int32, so callers must test
// for it before using the count. Rank 0 counts 1, the empty product. Equality needs equal ranks
// too: {1, 2} and {1, 2, 1} differ despite the shared start.
TEST(TensorTest, MakeShapeAndCount) {
  EXPECT_EQ(ShapeCount(MakeShape({})), 1);
  EXPECT_EQ(ShapeCount(MakeShape({2, 3, 4})), 24);
  EXPECT_EQ(ShapeCount(MakeShape({2, -3})), -1);
  EXPECT_EQ(ShapeCount(MakeShape({65536, 32768})), -1);
  EXPECT_TRUE(ShapeEqual(MakeShape({1, 2}), MakeShape({1, 2})));
  EXPECT_FALSE(ShapeEqual(MakeShape({1, 2}), MakeShape({1, 2, 1})));
  EXPECT_FALSE(ShapeEqual(MakeShape({1, 2}), MakeShape({1, 3})));
}

}  // namespace
}  // namespace kivo

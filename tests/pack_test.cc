// Packed layouts of both operands, byte for byte against their index
// formulas, on every tier, and the packed-size queries.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "kernels/pack_a.h"
#include "kernels/pack_b.h"
#include "tests/support/tier.h"

namespace {

using kivo_test::ScopedTier;
using kivo_test::Tier;

// Both the expected and the actual buffer start out filled with this byte, so an element the
// layout leaves unwritten must still hold it after the call. A stray write then shows up in the
// same comparison that checks the packed values.
constexpr unsigned char kSentinel = 0xAB;
constexpr int64_t kSlack = 64;  // elements after the written region, checked untouched

// Compares two element buffers byte for byte and reports the first element
// that differs.
template <typename T>
::testing::AssertionResult SameBytes(const std::vector<T>& expected, const std::vector<T>& actual) {
  // The loop is bounded by expected alone, so actual must be at least as long. The callers build
  // both buffers with the same total.
  for (size_t i = 0; i < expected.size(); ++i) {
    // Comparing bytes rather than values tells -0 from +0 and lets equal NaN patterns match. The
    // unary plus in the message promotes signed char to int, so it prints as a number and not as a
    // character.
    if (std::memcmp(&expected[i], &actual[i], sizeof(T)) != 0) {
      return ::testing::AssertionFailure()
             << "element " << i << " of " << expected.size() << ": expected " << +expected[i]
             << ", actual " << +actual[i];
    }
  }
  return ::testing::AssertionSuccess();
}

template <typename T>
std::vector<T> SentinelBuffer(int64_t n) {
  std::vector<T> v(static_cast<size_t>(n));
  std::memset(v.data(), kSentinel, sizeof(T) * v.size());
  return v;
}

// ---------------------------------------------------------------- PackA

using PackAFn = void (*)(int, int, const float*, int, float*);
// Indexed by the group size R itself; slot 0 only keeps the index equal to R, so r must stay
// within 1..15.
const PackAFn kPackA[16] = {nullptr,        kivo::PackA_1,  kivo::PackA_2,  kivo::PackA_3,
                            kivo::PackA_4,  kivo::PackA_5,  kivo::PackA_6,  kivo::PackA_7,
                            kivo::PackA_8,  kivo::PackA_9,  kivo::PackA_10, kivo::PackA_11,
                            kivo::PackA_12, kivo::PackA_13, kivo::PackA_14, kivo::PackA_15};

class PackATester {
 public:
  PackATester& r(int v) {
    r_ = v;
    return *this;
  }
  PackATester& m(int v) {
    m_ = v;
    return *this;
  }
  PackATester& k(int v) {
    k_ = v;
    return *this;
  }
  PackATester& lda(int v) {
    lda_ = v;
    return *this;
  }

  void Test() const {
    SCOPED_TRACE("PackA_" + std::to_string(r_) + " m=" + std::to_string(m_) +
                 " k=" + std::to_string(k_) + " lda=" + std::to_string(lda_));
    // Clamped to one so that zero or negative sizes still give a non-empty source with a valid
    // pointer.
    const int64_t rows = std::max(m_, 1), cols = std::max(lda_, 1);
    std::vector<float> a(static_cast<size_t>(rows * cols));
    // Element (i, j) holds i * lda + j + 1, so a wrong row, column or stride yields a different
    // number.
    for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<float>(i + 1);
    const int64_t total = std::max<int64_t>(int64_t{m_} * k_, 0) + kSlack;
    auto expected = SentinelBuffer<float>(total), actual = expected;
    // PackA_1 copies every row; the others only complete groups of R rows.
    const int64_t groups = (m_ <= 0 || k_ <= 0) ? 0 : (r_ == 1 ? m_ : m_ / r_);
    // Groups follow one another, and inside a group the R rows are interleaved column by column.
    // With r=2, k=7, lda=10, the element g=1, kk=3, rr=1 goes to 1*14 + 3*2 + 1 = 21 and comes
    // from row 3, column 3, which holds 34. Rows left after the last full group stay sentinel:
    // r=4, m=7 packs rows 0..3 only.
    for (int64_t g = 0; g < groups; ++g)
      for (int64_t kk = 0; kk < k_; ++kk)
        for (int64_t rr = 0; rr < r_; ++rr)
          expected[g * r_ * k_ + kk * r_ + rr] = a[(g * r_ + rr) * lda_ + kk];
    kPackA[r_](m_, k_, a.data(), lda_, actual.data());
    EXPECT_TRUE(SameBytes(expected, actual));
  }

 private:
  int r_ = 1, m_ = 1, k_ = 1, lda_ = 1;
};

class PackATest : public ::testing::TestWithParam<int> {};

TEST_P(PackATest, LayoutAroundGroupSize) {
  const int r = GetParam();
  // The row counts cover empty and negative input, one row short of a group, one over, two groups
  // with the longest remainder, and three exact groups. lda exceeds k by three, so code that
  // stepped rows by k would read wrong values.
  for (int m : {0, -3, 1, r - 1, r, r + 1, 2 * r + r - 1, 3 * r})
    for (int k : {0, -2, 1, 7}) PackATester().r(r).m(m).k(k).lda(std::max(k, 0) + 3).Test();
}

INSTANTIATE_TEST_SUITE_P(Rows, PackATest, ::testing::Range(1, 16),
                         [](const auto& info) { return "PackA_" + std::to_string(info.param); });

// ---------------------------------------------------------------- PackB

// Distinct non-zero values, so that padding zeros and misplaced elements show.
template <typename T>
T Value(int64_t k, int64_t j);
template <>
float Value<float>(int64_t k, int64_t j) {
  // Readable in a failure message: 3005 is row 3, column 4. The values used here are small enough
  // to be exact in float.
  return static_cast<float>(k * 1000 + j + 1);
}
template <>
unsigned short Value<unsigned short>(int64_t k, int64_t j) {
  // The remainder is at most 0xFFFE, so adding one gives 1..0xFFFF and never the zero used for
  // padding.
  return static_cast<unsigned short>((k * 0x1F3 + j * 7) % 0xFFFF + 1);
}
template <>
signed char Value<signed char>(int64_t k, int64_t j) {
  // Gives 1..255 before the sign is applied, so never zero, and values above 127 turn negative:
  // row 3, column 2 gives 134, stored as -122.
  return static_cast<signed char>(static_cast<unsigned char>((k * 37 + j * 11) % 255 + 1));
}

// Expected packed buffer of the panel layout (g == 1) or the grouped layout
// (g == 4); nb == 0 means nothing is written.
template <typename T>
std::vector<T> ExpectedPackB(int nb, int g, int K, int N, int64_t total) {
  auto out = SentinelBuffer<T>(total);
  if (nb == 0 || K <= 0 || N <= 0) return out;
  // Both counts round up, so a partial last panel or depth group takes full space.
  const int64_t panels = (N + nb - 1) / nb, kg = (K + g - 1) / g;
  for (int64_t p = 0; p < panels; ++p)
    for (int64_t kk = 0; kk < kg * g; ++kk)
      for (int64_t c = 0; c < nb; ++c) {
        const int64_t j = p * nb + c;
        // Positions past the last column, or past the last row in a grouped layout, must be
        // written as zero and not left as sentinel.
        const T v = (kk < K && j < N) ? Value<T>(kk, j) : T(0);
        // Panel example, nb=16, K=3: row 2, column 17 lands at 1*48 + 2*16 + 1 = 81. Grouped
        // example, nb=16, g=4, K=5: a panel takes 2*16*4 = 128 elements, and row 4, column 17
        // lands at 128 + 64 + 1*4 + 0 = 196.
        if (g == 1)
          out[p * K * nb + kk * nb + c] = v;
        else
          out[p * kg * nb * g + (kk / g) * nb * g + c * g + kk % g] = v;
      }
  return out;
}

// T cannot be deduced from a function pointer or lambda passed as a std::function, so callers of
// CheckPackB name it explicitly.
template <typename T>
using PackBFn = std::function<void(int K, int N, const T* B, int ldb, T* out)>;

template <typename T>
void CheckPackB(const char* name, int nb, int g, const PackBFn<T>& fn) {
  for (int K : {0, -1, 1, 3, 4, 5, 8})
    for (int N : {0, -1, -17, 1, 7, 8, 9, 15, 16, 17, 20, 31, 32, 33, 47}) {
      SCOPED_TRACE(std::string(name) + " K=" + std::to_string(K) + " N=" + std::to_string(N));
      const int ldb = std::max(N, 0) + 5;
      std::vector<T> b(static_cast<size_t>(std::max(K, 1)) * ldb);
      // The five columns beyond N also get non-zero values, so reading past N puts a visible value
      // where a padding zero belongs.
      for (int64_t kk = 0; kk < K; ++kk)
        for (int64_t j = 0; j < ldb; ++j) b[kk * ldb + j] = Value<T>(kk, j);
      // Sized for the largest layout tested, depth rounded up to 4 and columns to 32, so one
      // formula serves every nb and g. K=5, N=33 gives 8 * 64 + 64 = 576 elements; narrower
      // layouts must leave the surplus untouched.
      const int64_t kpad = (std::max(K, 0) + 3) / 4 * 4;
      const int64_t total = kpad * ((std::max(N, 0) + 31) / 32 * 32) + kSlack;
      auto actual = SentinelBuffer<T>(total);
      fn(K, N, b.data(), ldb, actual.data());
      ASSERT_TRUE(SameBytes(ExpectedPackB<T>(nb, g, K, N, total), actual));
    }
}

TEST(PackB, PanelInstances) {
  CheckPackB<float>("float/16", 16, 1, kivo::PackB<float, 16>);
  CheckPackB<float>("float/32", 32, 1, kivo::PackB<float, 32>);
  CheckPackB<unsigned short>("bf16/16", 16, 1, kivo::PackB<unsigned short, 16>);
  CheckPackB<unsigned short>("bf16/32", 32, 1, kivo::PackB<unsigned short, 32>);
  CheckPackB<signed char>("int8/16", 16, 1, kivo::PackB<signed char, 16>);
  CheckPackB<signed char>("int8/32", 32, 1, kivo::PackB<signed char, 32>);
}

TEST(PackB, GroupedInstances) {
  CheckPackB<signed char>("int8/16x4", 16, 4, kivo::PackB<signed char, 16, 4>);
  CheckPackB<signed char>("int8/32x4", 32, 4, kivo::PackB<signed char, 32, 4>);
}

// PrepackB follows the tier: 16-column panels, 8-column panels, or nothing.
class PrepackTest : public ::testing::TestWithParam<Tier> {};

template <typename T>
PackBFn<T> Prepack() {
  // ExpectedPackB has no counterpart for the first argument, so the 99 plays no part in the
  // expected result.
  return
      [](int K, int N, const T* B, int ldb, T* out) { kivo::PrepackB<T>(99, K, N, B, ldb, out); };
}

TEST_P(PrepackTest, PanelWidthFollowsTier) {
  // A named object lives until the test ends; an unnamed temporary would be destroyed before the
  // checks run.
  ScopedTier tier(GetParam());
  // A width of 0 makes ExpectedPackB return an all-sentinel buffer, so the call must write
  // nothing.
  const int nb = GetParam() == Tier::kAvx2 ? 16 : GetParam() == Tier::kSse ? 8 : 0;
  CheckPackB<float>("PrepackB<float>", nb, 1, Prepack<float>());
  CheckPackB<unsigned short>("PrepackB<unsigned short>", nb, 1, Prepack<unsigned short>());
  CheckPackB<signed char>("PrepackB<signed char>", nb, 1, Prepack<signed char>());
}

TEST_P(PrepackTest, U8S8OnlyWithAvx2) {
  ScopedTier tier(GetParam());
  // Unlike PrepackB, the SSE tier has no narrower form here: the output must stay untouched.
  CheckPackB<signed char>("PrepackBU8S8", GetParam() == Tier::kAvx2 ? 16 : 0, 4,
                          [](int K, int N, const signed char* B, int ldb, signed char* out) {
                            kivo::PrepackBU8S8(99, K, N, B, ldb, out);
                          });
}

INSTANTIATE_TEST_SUITE_P(Tiers, PrepackTest,
                         ::testing::Values(Tier::kAvx2, Tier::kSse, Tier::kNone),
                         [](const auto& info) { return kivo_test::TierName(info.param); });

// ---------------------------------------------------------------- sizes

struct SizeCase {
  // Becomes the test name suffix, so it must be unique and use only letters, digits and
  // underscores.
  const char* name;
  Tier tier;
  int m, n, k;
  int64_t pack_a, pack_b, pack_b_u8s8;
};

class PackSizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(PackSizeTest, Sizes) {
  const SizeCase& c = GetParam();
  ScopedTier tier(c.tier);
  EXPECT_EQ(kivo::GetPackASize(c.m, c.n, c.k), c.pack_a);
  EXPECT_EQ(kivo::GetPackBSize(c.m, c.n, c.k), c.pack_b);
  EXPECT_EQ(kivo::GetPackBSizeU8S8(c.m, c.n, c.k), c.pack_b_u8s8);
}

// 64-bit, so that the expected products below are not computed in int, where 2^20 * 65536 would
// overflow.
constexpr int64_t kBig = 1 << 20;

// For n=20, k=7 on AVX2, columns round up to 32, giving 32*7 + 16, and the U8S8 size is 64 * 2
// column blocks * 2 depth groups + 16 = 272. Without a tier, the B sizes are 0, not 16, while the
// A size is unchanged. Negative sizes count as zero before multiplying: -6 * -5 must not add 30.
// With n = 2147483647, even n + 15 exceeds 32 bits, so rounding must be 64-bit too.
INSTANTIATE_TEST_SUITE_P(
    Cases, PackSizeTest,
    ::testing::Values(
        SizeCase{"n20_avx2", Tier::kAvx2, 3, 20, 7, 3 * 7 + 16, 32 * 7 + 16, 64 * 2 * 2 + 16},
        SizeCase{"n20_sse", Tier::kSse, 3, 20, 7, 3 * 7 + 16, 24 * 7 + 16, 0},
        SizeCase{"n20_none", Tier::kNone, 3, 20, 7, 3 * 7 + 16, 0, 0},
        SizeCase{"n16_k5_avx2", Tier::kAvx2, 1, 16, 5, 5 + 16, 16 * 5 + 16, 64 * 2 + 16},
        SizeCase{"u8s8_n20_k5", Tier::kAvx2, 0, 20, 5, 16, 32 * 5 + 16, 272},
        SizeCase{"zero", Tier::kAvx2, 0, 0, 0, 16, 16, 16},
        SizeCase{"negative", Tier::kAvx2, -6, -20, -5, 16, 16, 16},
        SizeCase{"negative_sse", Tier::kSse, 4, -20, 5, 4 * 5 + 16, 16, 0},
        // Products beyond 32 bits.
        SizeCase{"big_avx2", Tier::kAvx2, 1 << 20, 1 << 20, 1 << 16, kBig * 65536 + 16,
                 kBig * 65536 + 16, 64 * 16384 * 65536LL + 16},
        SizeCase{"big_odd_avx2", Tier::kAvx2, 5, 2147483647, 2147483647, 5 * 2147483647LL + 16,
                 16 * 134217728LL * 2147483647LL + 16, 64 * 536870912LL * 134217728LL + 16},
        SizeCase{"big_sse", Tier::kSse, 5, 2147483647, 3, 5 * 3 + 16, 8 * 268435456LL * 3 + 16, 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace

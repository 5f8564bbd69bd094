// The row-group packers of the matrix-vector kernels, element for element
// against the index formula, for every element type and both branches of
// the record-driven gemv_prepack.
#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "kernels/common.h"
#include "tests/support/gemv_util.h"
#include "tests/support/tier.h"

namespace {

using kivo_test::RowGroupLayout;
using kivo_test::ScopedTier;
using kivo_test::Tier;

constexpr int kSlack = 19;

// Source values that are distinct (mod the type) and never 0, so a zero in
// the output can only be padding.
template <typename T>
std::vector<T> Source(int K, int N) {
  std::vector<T> w(size_t(std::max(N, 0)) * std::max(K, 0));
  for (size_t i = 0; i < w.size(); ++i) w[i] = static_cast<T>(i % 100 + 1);
  return w;
}

// Runs `pack` into a buffer of N*KB elements and slack, all T(-7), and
// compares every element with the formula (slack untouched).
template <typename T, typename Pack>
void ExpectLayout(int K, int N, int bk, int br, const Pack& pack, const std::string& what) {
  std::vector<T> src = Source<T>(K, N);
  const std::vector<T> want = RowGroupLayout(src, K, N, bk, br);
  std::vector<T> out(want.size() + kSlack, T(-7));
  pack(src.data(), out.data());
  for (size_t i = 0; i < out.size(); ++i) {
    const T w = i < want.size() ? want[i] : T(-7);
    ASSERT_EQ(w, out[i]) << what << " K=" << K << " N=" << N << " (" << bk << ", " << br
                         << ") element " << i << (i >= want.size() ? " (past N*KB)" : "");
  }
}

template <typename T>
class GemvPack : public ::testing::Test {};
using Types = ::testing::Types<signed char, float, unsigned short>;
TYPED_TEST_SUITE(GemvPack, Types);

// Remaining rows of 8- and 16-row groups, K of 1 and more; with bk = 1
// every remaining row is an unchanged copy. Sizes of 0 and below write
// nothing.
TYPED_TEST(GemvPack, EightAndSixteenRowInterleave) {
  using T = TypeParam;
  for (int n : {0, -3, 1, 7, 8, 9, 12, 15, 16, 17, 23, 24, 31, 32, 33, 40})
    for (int k : {-2, 0, 1, 2, 3, 5, 8, 13}) {
      ExpectLayout<T>(
          k, n, 1, 8, [&](T* s, T* d) { kivo::gemv_pack8_naive<T>(k, n, s, d); },
          "gemv_pack8_naive");
      ExpectLayout<T>(
          k, n, 1, 16, [&](T* s, T* d) { kivo::gemv_pack16_naive<T>(k, n, s, d); },
          "gemv_pack16_naive");
    }
}

// 16-row groups with avx512f in the record, 8-row groups without.
TYPED_TEST(GemvPack, PrepackFollowsAvx512f) {
  using T = TypeParam;
  for (bool avx512f : {false, true}) {
    ScopedTier forced(Tier::kAvx2, avx512f);
    for (int n : {7, 8, 12, 16, 20, 33})
      for (int k : {1, 4, 9})
        ExpectLayout<T>(
            k, n, 1, avx512f ? 16 : 8, [&](T* s, T* d) { kivo::gemv_prepack<T>(k, n, s, d); },
            avx512f ? "gemv_prepack (avx512f)" : "gemv_prepack");
  }
}

// The general layout: k blocks of bk, KB = bk*ceil(K/bk), zero padding in
// the groups' last block and after every remaining row.
TEST(GemvPackGeneral, AnyBlockAndGroupSize) {
  for (int bk : {1, 2, 3, 4, 5, 8})
    for (int br : {1, 2, 3, 4, 8, 32})
      for (int n : {1, 3, 8, 9, 17, 33, 70})
        for (int k : {1, 2, 3, 4, 5, 7, 9, 16, 17})
          ExpectLayout<signed char>(
              k, n, bk, br,
              [&](signed char* s, signed char* d) { kivo::gemv_prepack(k, n, bk, br, s, d); },
              "gemv_prepack");
}

// K = 5, bk = 4, br = 8: KB = 8; the second block of each group row holds
// the weight of k = 4 and three zeros; a remaining row takes 8 bytes.
TEST(GemvPackGeneral, FiveColumnsInFourBlocks) {
  const int K = 5, N = 9;
  std::vector<signed char> src(K * N);
  std::iota(src.begin(), src.end(), 1);  // (n, k) -> 5n + k + 1
  std::vector<signed char> out(N * 8, -1);
  kivo::gemv_prepack(K, N, 4, 8, src.data(), out.data());
  for (int r = 0; r < 8; ++r) {
    for (int t = 0; t < 4; ++t) EXPECT_EQ(5 * r + t + 1, out[r * 4 + t]) << "r=" << r;
    const signed char* second = out.data() + 32 + r * 4;
    EXPECT_EQ(5 * r + 5, second[0]) << "r=" << r;
    for (int t = 1; t < 4; ++t) EXPECT_EQ(0, second[t]) << "r=" << r << " t=" << t;
  }
  const signed char want_last[8] = {41, 42, 43, 44, 45, 0, 0, 0};
  for (int t = 0; t < 8; ++t) EXPECT_EQ(want_last[t], out[64 + t]) << "t=" << t;
}

// bk or br below 1, K or N of 0 or less: nothing written.
TEST(GemvPackGeneral, InvalidParametersWriteNothing) {
  const int cases[][4] = {{5, 9, 0, 8}, {5, 9, 4, 0}, {5, 9, -1, 8}, {5, 9, 4, -8},
                          {0, 9, 4, 8}, {5, 0, 4, 8}, {-5, 9, 4, 8}, {5, -9, 4, 8}};
  std::vector<signed char> src(64, 3);
  for (const auto& c : cases) {
    std::vector<signed char> out(128, -7);
    kivo::gemv_prepack(c[0], c[1], c[2], c[3], src.data(), out.data());
    for (signed char v : out)
      ASSERT_EQ(-7, v) << "K=" << c[0] << " N=" << c[1] << " bk=" << c[2] << " br=" << c[3];
  }
}

}  // namespace

// Aligned allocation, tensor-name splitting, transposes and the small helpers.
#include "runtime/common.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <vector>

namespace kivo {
namespace {

TEST(MmMallocTest, AlignmentsAndSizes) {
  // Alignments below the pointer size (and 0) must still give a usable block.
  const uint64_t alignments[] = {0, 1, 2, 4, 8, 16, 64, 128, 4096};
  // 4097 is one byte past the largest alignment below, and 0 checks that an empty request still
  // yields a real block.
  const uint64_t sizes[] = {0, 1, 3, 100, 4097};
  for (uint64_t a : alignments) {
    // All five blocks stay allocated until the end of the round, so the set compares live
    // addresses; freeing earlier would let the allocator hand one out twice.
    std::set<void*> seen;
    for (uint64_t n : sizes) {
      void* p = mm_malloc(n, a);
      ASSERT_NE(p, nullptr) << "size " << n << " alignment " << a;
      // An alignment of 0 is replaced by 1 to avoid a modulo by zero.
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % (a ? a : 1), 0u) << "size " << n << " align " << a;
      // Every block is distinct, size 0 included, and writable over its size.
      EXPECT_TRUE(seen.insert(p).second) << "size " << n << " alignment " << a;
      // Touches the last byte. Size 0 is left out because n - 1 would wrap round.
      if (n) static_cast<unsigned char*>(p)[n - 1] = 0xAB;
    }
    for (void* p : seen) mm_free(p);
  }
  // Freeing null must be harmless, as with free.
  mm_free(nullptr);
}

TEST(MmMallocTest, LargeBlocksStartOnA2MBBoundary) {
  // Blocks of 2 MB and more are placed for huge pages; smaller ones are not
  // held to it, and a larger asked alignment still holds.
  const uint64_t kHuge = uint64_t{2} << 20;
  // Exactly 2 MB, one byte more, and a size that is no multiple of it, so the boundary itself
  // counts as large.
  for (uint64_t n : {kHuge, kHuge + 1, 3 * kHuge + 5}) {
    for (uint64_t a : {uint64_t{64}, uint64_t{128}, 2 * kHuge}) {
      void* p = mm_malloc(n, a);
      ASSERT_NE(p, nullptr) << n;
      // Both values are powers of two, so the larger one implies the smaller: asking for 4 MB must
      // give 4 MB, while 64 is raised to 2 MB.
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % std::max(kHuge, a), 0u) << n << " " << a;
      static_cast<unsigned char*>(p)[0] = 1;
      static_cast<unsigned char*>(p)[n - 1] = 2;
      mm_free(p);
    }
  }
}

// 2^63 is the largest power of two in 64 bits. Rounding 2^63 + 1 up by doubling would wrap to 0.
TEST(MmMallocTest, AlignmentBeyondRangeFails) {
  // No power of two reaches this alignment: a clean null, not a loop or a
  // misaligned block.
  EXPECT_EQ(mm_malloc(16, (uint64_t{1} << 63) + 1), nullptr);
}

TEST(SplitColonTest, Cases) {
  struct Case {
    const char* name;
    const char* layer;
    int index;
  };
  // The split is at the last colon, so "a:b:2" keeps "a:b" as its layer. The index is read up to
  // the first character that is no digit: "12y" gives 12, "abc" and a missing index give 0, and a
  // minus sign is kept.
  const Case cases[] = {
      {"conv1:1", "conv1", 1}, {"conv1", "conv1", 0}, {"a:b:2", "a:b", 2},
      {"fc:", "fc", 0},        {":2", "", 2},         {"x:abc", "x", 0},
      {"x:-3", "x", -3},       {"", "", 0},           {"x:12y", "x", 12},
  };
  for (const Case& c : cases) {
    const auto r = split_colon(c.name);
    EXPECT_EQ(r.first, c.layer) << c.name;
    EXPECT_EQ(r.second, c.index) << c.name;
  }
}

template <typename T>
void CheckTranspose(uint64_t rows, uint64_t cols) {
  // Seeding from the shape gives the same data on each run, so a failure can be repeated.
  std::mt19937 rng(static_cast<uint32_t>(rows * 131 + cols));
  // dst has one element more than needed; its 0x5A filling shows a write past the end.
  std::vector<T> src(rows * cols), dst(rows * cols + 1, T(0x5A)), inplace, tmp(rows * cols);
  // Values stay below 100 so that they fit int8_t as well.
  for (T& v : src) v = static_cast<T>(rng() % 100);
  matrix_transpose2(src.data(), rows, cols, dst.data());
  for (uint64_t i = 0; i < rows; ++i)
    for (uint64_t j = 0; j < cols; ++j)
      ASSERT_EQ(dst[j * rows + i], src[i * cols + j])
          << rows << "x" << cols << " at " << i << "," << j;
  EXPECT_EQ(dst[rows * cols], T(0x5A)) << "wrote past the end";
  inplace = src;
  // The in-place form needs scratch space of rows * cols elements. Its result is compared with
  // dst, which has just been checked element by element.
  matrix_transpose(inplace.data(), rows, cols, tmp.data());
  for (uint64_t k = 0; k < rows * cols; ++k) ASSERT_EQ(inplace[k], dst[k]) << k;
}

TEST(TransposeTest, AllInstances) {
  // Single rows and columns, where a transpose leaves memory order unchanged, next to square and
  // uneven shapes.
  const uint64_t shapes[][2] = {{1, 1}, {2, 3}, {3, 2}, {1, 7}, {7, 1}, {5, 17}, {16, 16}};
  for (const auto& s : shapes) {
    CheckTranspose<float>(s[0], s[1]);
    CheckTranspose<int8_t>(s[0], s[1]);
    CheckTranspose<uint16_t>(s[0], s[1]);
    CheckTranspose<uint8_t>(s[0], s[1]);
  }
  const float m[] = {1, 2, 3, 4, 5, 6};
  float t[6] = {};
  matrix_transpose2(m, 2, 3, t);
  EXPECT_EQ(std::vector<float>(t, t + 6), (std::vector<float>{1, 4, 2, 5, 3, 6}));
  // rows 0 touches nothing.
  float untouched = 9;
  matrix_transpose2(m, 0, 3, &untouched);
  EXPECT_EQ(untouched, 9);

  std::vector<float> a{1, 2, 3, 4, 5, 6};
  // The same six numbers, now read as 3 rows of 2: the first column 1, 3, 5 comes first, where the
  // 2 by 3 reading above gave 1, 4, 2.
  matrixTrans(a.data(), 3, 2);
  EXPECT_EQ(a, (std::vector<float>{1, 3, 5, 2, 4, 6}));
}

TEST(DivideRoundUpTest, Cases) {
  const uint64_t big = std::numeric_limits<uint64_t>::max();
  // The rows with big rule out adding the divisor minus one first: big + 1 wraps to 0, and 5 + big
  // - 1 wraps to 3, which would give 0 instead of 1.
  const uint64_t cases[][3] = {{0, 1, 0},     {1, 1, 1},  {7, 2, 4},
                               {8, 2, 4},     {9, 4, 3},  {big, 2, (big >> 1) + 1},
                               {big, 1, big}, {5, big, 1}};
  for (const auto& c : cases) EXPECT_EQ(divide_round_up(c[0], c[1]), c[2]) << c[0] << "/" << c[1];
}

TEST(RobustSoftmaxTest, MatchesReferenceAndAvoidsOverflow) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-20.f, 20.f);
  for (uint64_t n : {1u, 2u, 7u, 33u}) {
    // Float exp overflows near 89, so a shift of 1000 would give infinity over infinity, and -1000
    // would turn each term into 0. Subtracting the maximum first cancels the shift.
    for (float shift : {0.f, 1000.f, -1000.f}) {
      std::vector<float> in(n), out(n);
      for (float& v : in) v = dist(rng) + shift;
      robustSoftmax(in.data(), out.data(), n);
      // The reference is worked out in double, relative to the maximum, so it stays finite for
      // each shift.
      double m = in[0], s = 0;
      for (float v : in) m = std::max<double>(m, v);
      for (float v : in) s += std::exp(v - m);
      for (uint64_t i = 0; i < n; ++i) {
        const double ref = std::exp(in[i] - m) / s;
        ASSERT_TRUE(std::isfinite(out[i])) << "n " << n << " shift " << shift << " i " << i;
        // The relative part follows large results; the absolute part keeps tiny probabilities from
        // failing on rounding.
        ASSERT_NEAR(out[i], ref, 1e-6 + 1e-5 * ref)
            << "n " << n << " shift " << shift << " i " << i;
      }
    }
  }
  // In place is allowed; n = 0 touches nothing.
  std::vector<float> v{1, 1, 1, 1};
  robustSoftmax(v.data(), v.data(), 4);
  for (float x : v) EXPECT_FLOAT_EQ(x, 0.25f);
  float sentinel = 3;
  robustSoftmax(&sentinel, &sentinel, 0);
  EXPECT_EQ(sentinel, 3);
}

TEST(PrintArrayBreviaryTest, Cases) {
  const float v[] = {1, 2.5f, 3.14159265f, -4, 5};
  struct Case {
    uint64_t n;
    int k;
    const char* text;
  };
  // k values are shown from each end, with dots between them only when 2k is less than n. A
  // negative k prints the whole array. Each item ends in a blank, and numbers keep six significant
  // digits.
  const Case cases[] = {
      {5, 1, "1 ... 5 "},
      {5, 2, "1 2.5 ... -4 5 "},
      {4, 2, "1 2.5 3.14159 -4 "},  // 2k == n prints everything
      {5, 0, "... "},
      {5, -1, "1 2.5 3.14159 -4 5 "},
      {0, 0, ""},
      {3, 7, "1 2.5 3.14159 "},
  };
  for (const Case& c : cases)
    EXPECT_EQ(printArrayBreviary(v, c.n, c.k), c.text) << "n " << c.n << " k " << c.k;
}

TEST(SizeProductTest, Table) {
  const int64_t i32max = std::numeric_limits<int32_t>::max();
  const int64_t i64max = std::numeric_limits<int64_t>::max();
  struct Case {
    std::vector<int64_t> f;
    int64_t p64, p32;  // -1: refused
  };
  // 46340 * 46341 is 2147441940 and just fits int32, while 46341 * 46341 is 2147488281 and does
  // not. An empty list gives 1, the neutral product, and a negative factor is refused even beside
  // a 0.
  const Case cases[] = {
      {{}, 1, 1},
      {{0, 5}, 0, 0},
      {{3, 4}, 12, 12},
      {{2, 3, 4, 5, 6, 7}, 5040, 5040},
      {{i32max, 1}, i32max, i32max},
      {{46340, 46341}, 46340LL * 46341, 46340LL * 46341},
      {{46341, 46341}, 46341LL * 46341, -1},
      {{65536, 32768}, 65536LL * 32768, -1},
      {{1024, 1024, 1024, 2}, int64_t{1} << 31, -1},
      {{0, i64max}, 0, -1},  // the partial product i64max already passes int32
      {{i64max, 2}, -1, -1},
      // A 0 in front does not hide the overflow behind it (strides are
      // formed from the last dim back).
      {{0, 65536, 65536}, 0, -1},
      {{0, int64_t{1} << 32, int64_t{1} << 32}, -1, -1},
      // A product whose 64-bit value would wrap back into range.
      {{int64_t{1} << 32, int64_t{1} << 32, 1}, -1, -1},
      {{-1, 3}, -1, -1},
      {{3, -1}, -1, -1},
      {{0, -1}, -1, -1},
  };
  for (const Case& c : cases) {
    std::string what;
    for (int64_t v : c.f) what += std::to_string(v) + " ";
    EXPECT_EQ(SizeProduct(c.f.data(), c.f.size()), c.p64) << what;
    int64_t p32 = -1;
    bool fits = true;
    std::vector<int32_t> f32;
    for (int64_t v : c.f) {
      // The 32-bit form is run only when each factor fits int32; a narrowed factor would test
      // another product.
      fits = fits && v >= std::numeric_limits<int32_t>::min() && v <= i32max;
      f32.push_back(static_cast<int32_t>(v));
    }
    if (fits) {
      p32 = SizeProduct32(f32.data(), f32.size());
      EXPECT_EQ(p32, c.p32) << what;
    }
  }
  EXPECT_EQ(SizeProduct({46341, 46341}), 46341LL * 46341);
  EXPECT_EQ(SizeProduct32({46341, 46341}), -1);
  EXPECT_EQ(SizeProduct32({0, 65536, 65536}), -1);
  // Multiplying from the last factor back, the 0 comes first and the partial products stay 0. With
  // the 0 in front, as above, 65536 * 65536 is formed first and is refused.
  EXPECT_EQ(SizeProduct32({65536, 65536, 0}), 0);
}

TEST(FlushCacheTest, KeepsContents) {
  std::vector<char> buf(1000, 7);
  // Flushing may push data out of the cache but must not change it, and a length of 0 is allowed.
  flush_cache(buf.data(), buf.size());
  flush_cache(buf.data(), 0);
  for (char c : buf) ASSERT_EQ(c, 7);
}

}  // namespace
}  // namespace kivo

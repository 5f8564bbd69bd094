// The uint8-by-int8 matrix-vector tiers exact in integers against scalar
// references (avx2: clamped pairs in the groups, exact remaining rows;
// naive: exact groups of 32, remaining rows through a float sum), the exact
// load of the last bytes of x, and the dispatcher.
#include "kernels/u8s8gemv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/support/gemv_util.h"
#include "tests/support/guard_page.h"
#include "tests/support/tier.h"

namespace {

using kivo_test::RowGroupLayout;
using kivo_test::ScopedTier;
using kivo_test::Tier;

int Sat16(int v) {
  return std::min(std::max(v, -32768), 32767);
}

// Rows of an avx2 group: per block of four k, the two pair sums clamped to
// 16 bits, wrapping int32.
int ClampedPairs(const unsigned char* x, const signed char* w, int K) {
  uint32_t acc = 0;
  for (int k = 0; k < K; k += 2) {
    const int p = x[k] * w[k] + (k + 1 < K ? x[k + 1] * w[k + 1] : 0);
    acc += static_cast<uint32_t>(Sat16(p));
  }
  return static_cast<int>(acc);
}

int Exact(const unsigned char* x, const signed char* w, int K) {
  uint32_t acc = 0;
  for (int k = 0; k < K; ++k) acc += static_cast<uint32_t>(x[k] * w[k]);
  return static_cast<int>(acc);
}

int FloatTruncated(const unsigned char* x, const signed char* w, int K) {
  float s = 0.0f;
  for (int k = 0; k < K; ++k) s += static_cast<float>(x[k] * w[k]);
  return static_cast<int>(s);
}

enum class Form { kAvx2, kNaive };

struct Data {
  std::vector<unsigned char> x;
  std::vector<signed char> w;  // N x K
};

// Random bytes, or only the extremes (0/255 against -128/127), where most
// pairs clamp.
Data Random(int K, int N, bool extreme) {
  std::mt19937 rng(K * 7919u + N * 31u + extreme);
  std::uniform_int_distribution<int> byte(0, 255), coin(0, 1);
  Data d;
  d.x.resize(std::max(K, 0));
  for (auto& v : d.x) v = static_cast<unsigned char>(extreme ? 255 * coin(rng) : byte(rng));
  d.w.resize(size_t(std::max(N, 0)) * std::max(K, 0));
  for (auto& v : d.w) v = static_cast<signed char>(extreme ? (coin(rng) ? 127 : -128) : byte(rng));
  return d;
}

std::vector<signed char> Pack(const Data& d, int K, int N, Form f) {
  return f == Form::kAvx2 ? RowGroupLayout(d.w, K, N, 4, 8) : RowGroupLayout(d.w, K, N, 1, 32);
}

int Want(const Data& d, int K, int N, int n, Form f) {
  const unsigned char* x = d.x.data();
  const signed char* w = d.w.data() + size_t(n) * K;
  if (f == Form::kAvx2) return n < N / 8 * 8 ? ClampedPairs(x, w, K) : Exact(x, w, K);
  return n < N / 32 * 32 ? Exact(x, w, K) : FloatTruncated(x, w, K);
}

const char* Name(Form f) {
  return f == Form::kAvx2 ? "avx2" : "naive";
}

constexpr int kSentinel = 0x5A5A5A5A;

// Runs the tier directly, and the dispatcher under the record that picks
// it; returns how many rows differ from the exact dot product (clamped).
int Check(int K, int N, Form f, bool extreme = false) {
  const Data d = Random(K, N, extreme);
  std::vector<signed char> packed = Pack(d, K, N, f);
  int clamped = 0;
  for (bool dispatch : {false, true}) {
    std::vector<int> y(std::max(N, 0) + 5, kSentinel);
    unsigned char* x = const_cast<unsigned char*>(d.x.data());
    if (dispatch) {
      ScopedTier forced(f == Form::kAvx2 ? Tier::kAvx2 : Tier::kSse);
      kivo::prepack_u8s8gemv(K, N, x, packed.data(), y.data(), 3);
    } else if (f == Form::kAvx2) {
      kivo::prepack_u8s8gemv_avx2(K, N, x, packed.data(), y.data(), 3);
    } else {
      kivo::prepack_u8s8gemv_naive(K, N, x, packed.data(), y.data(), 3);
    }
    for (int n = 0; n < static_cast<int>(y.size()); ++n) {
      const int want = n < N ? Want(d, K, N, n, f) : kSentinel;
      if (want != y[n]) {
        ADD_FAILURE() << Name(f) << (dispatch ? " via prepack_u8s8gemv" : "") << " K=" << K
                      << " N=" << N << " y[" << n << "] want " << want << " got " << y[n];
        return clamped;
      }
      if (!dispatch && n < N) clamped += want != Exact(d.x.data(), d.w.data() + size_t(n) * K, K);
    }
  }
  return clamped;
}

const int kNs[] = {1, 5, 7, 8, 9, 16, 24, 31, 32, 33, 40, 56, 63, 64, 65, 97};
const int kKs[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 31, 32, 33, 34, 35, 36, 63, 64, 65, 300};

TEST(U8s8gemv, Avx2GroupsClampPairsRemainingRowsExact) {
  int clamped = 0;
  for (int n : kNs)
    for (int k : kKs) clamped += Check(k, n, Form::kAvx2, true);
  EXPECT_GT(clamped, 0) << "no pair ever reached the clamp";
  for (int n : kNs)
    for (int k : kKs) Check(k, n, Form::kAvx2);
}

// The naive tier never clamps; its remaining rows round through float
// (sums past 2^24 at K = 2000 with extreme bytes).
TEST(U8s8gemv, NaiveGroupsExactRemainingRowsThroughFloat) {
  for (int n : kNs)
    for (int k : kKs) {
      EXPECT_EQ(0, Check(k, n, Form::kNaive, true));
      Check(k, n, Form::kNaive);
    }
  for (int n : {33, 40}) Check(2000, n, Form::kNaive, true);
}

// x all 255, weights all 127, K = 4, N = 9: the group's pairs clamp to
// 32767 (65534), the remaining row is exact (4 * 255 * 127 = 129540).
TEST(U8s8gemv, ClampedGroupBesideExactRemainingRow) {
  std::vector<unsigned char> x(4, 255);
  std::vector<signed char> w(4 * 9, 127);
  std::vector<signed char> packed = RowGroupLayout(w, 4, 9, 4, 8);
  std::vector<int> y(9);
  kivo::prepack_u8s8gemv_avx2(4, 9, x.data(), packed.data(), y.data(), 0);
  for (int n = 0; n < 8; ++n) EXPECT_EQ(65534, y[n]) << "row " << n;
  EXPECT_EQ(129540, y[8]);
}

// N <= 0 writes nothing; K <= 0 gives exactly N zeros.
TEST(U8s8gemv, ZeroAndNegativeSizes) {
  for (Form f : {Form::kAvx2, Form::kNaive})
    for (int n : {0, -4, 3, 8, 33})
      for (int k : {0, -7}) {
        std::vector<int> y(std::max(n, 0) + 5, kSentinel);
        unsigned char x = 1;
        signed char w = 1;
        if (f == Form::kAvx2)
          kivo::prepack_u8s8gemv_avx2(k, n, &x, &w, y.data(), 0);
        else
          kivo::prepack_u8s8gemv_naive(k, n, &x, &w, y.data(), 0);
        for (int i = 0; i < static_cast<int>(y.size()); ++i)
          ASSERT_EQ(i < n ? 0 : kSentinel, y[i]) << Name(f) << " K=" << k << " N=" << n;
      }
}

// x ends exactly at a page boundary with the next page inaccessible: the
// last K mod 4 bytes must be loaded without touching the bytes past K.
TEST(U8s8gemv, XEndingAtPageBoundaryIsNotOverread) {
  kivo_test::GuardedPage guard;
  ASSERT_TRUE(guard.ok());
  for (Form f : {Form::kAvx2, Form::kNaive})
    for (int k : {1, 2, 3, 5, 6, 7, 33, 34, 35, 37, 38, 39})
      for (int n : {8, 9, 33, 40}) {
        const Data d = Random(k, n, false);
        unsigned char* x = guard.CopyToEnd(d.x.data(), k);
        std::vector<signed char> packed = Pack(d, k, n, f);
        std::vector<int> y(n);
        if (f == Form::kAvx2)
          kivo::prepack_u8s8gemv_avx2(k, n, x, packed.data(), y.data(), 0);
        else
          kivo::prepack_u8s8gemv_naive(k, n, x, packed.data(), y.data(), 0);
        for (int i = 0; i < n; ++i)
          ASSERT_EQ(Want(d, k, n, i, f), y[i]) << Name(f) << " K=" << k << " N=" << n << " i=" << i;
      }
}

}  // namespace

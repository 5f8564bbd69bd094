// quant_uint8 and dequant_int32 against scalar references of both element
// rules (vector part and tail), bit for bit.
#include "kernels/quant_cast.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace {

// The vector rule: one fma, clamp (NaN -> 0), round half to even.
unsigned char VectorRule(float x, float inv, float off) {
  float v = std::fma(x, inv, off);
  if (!(v > 0.0f)) v = 0.0f;
  if (v > 255.0f) v = 255.0f;
  return static_cast<unsigned char>(std::nearbyint(v));
}

// The tail rule: subtract, multiply, clamp, round half away from zero with
// 0.49999997 staying 0.
unsigned char TailRule(float x, float inv, float min) {
  float y = (x - min) * inv;
  if (!(y > 0.0f)) y = 0.0f;
  if (y > 255.0f) y = 255.0f;
  // y + 0.49999997f in float32, then truncation.
  return static_cast<unsigned char>(static_cast<int>(y + 0.49999997f));
}

class QuantTester {
 public:
  QuantTester& n(int v) {
    n_ = v;
    return *this;
  }
  QuantTester& scale(float v) {
    scale_ = v;
    return *this;
  }
  QuantTester& min(float v) {
    min_ = v;
    return *this;
  }
  QuantTester& fill(float v) {
    fill_ = v;
    has_fill_ = true;
    return *this;
  }
  QuantTester& seed(unsigned v) {
    seed_ = v;
    return *this;
  }

  void Test() const {
    std::vector<float> x(n_);
    std::mt19937 rng(seed_);
    std::uniform_real_distribution<float> dist(min_ - 20 * scale_, min_ + 275 * scale_);
    for (int i = 0; i < n_; ++i) x[i] = has_fill_ ? fill_ : dist(rng);
    if (!has_fill_ && n_ > 3) {
      x[0] = std::numeric_limits<float>::quiet_NaN();
      x[1] = std::numeric_limits<float>::infinity();
      x[2] = -std::numeric_limits<float>::infinity();
      x[n_ - 1] = std::numeric_limits<float>::quiet_NaN();
    }
    std::vector<unsigned char> q(n_ + 8, 0xA5);
    kivo::quant_uint8(x.data(), q.data(), n_, scale_, min_);
    const float inv = 1.0f / scale_, off = (-min_) / scale_;
    const int nh = n_ - n_ % 16;
    for (int i = 0; i < n_; ++i) {
      const unsigned char want = i < nh ? VectorRule(x[i], inv, off) : TailRule(x[i], inv, min_);
      ASSERT_EQ(want, q[i]) << "n=" << n_ << " i=" << i << " x=" << x[i]
                            << (i < nh ? " (vector part)" : " (tail)");
    }
    for (int i = n_; i < n_ + 8; ++i) ASSERT_EQ(0xA5, q[i]) << "write past n at " << i;
  }

 private:
  int n_ = 1;
  float scale_ = 1.0f, min_ = 0.0f, fill_ = 0.0f;
  bool has_fill_ = false;
  unsigned seed_ = 1;
};

TEST(QuantUint8, RandomAgainstBothRules) {
  const int sizes[] = {0, 1, 7, 15, 16, 17, 31, 32, 33, 47, 100, 257};
  const float scales[][2] = {{1.0f, 0.0f}, {0.0371f, -4.25f}, {0.5f, 3.0f}, {3.3f, -100.0f}};
  for (int n : sizes)
    for (auto& sm : scales) QuantTester().n(n).scale(sm[0]).min(sm[1]).seed(n * 7 + 1).Test();
}

TEST(QuantUint8, TiesEvenInVectorPartAwayInTail) {
  std::vector<float> x(33, 2.5f);
  std::vector<unsigned char> q(33);
  kivo::quant_uint8(x.data(), q.data(), 32, 1.0f, 0.0f);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(2, q[i]) << "n=32 i=" << i;
  kivo::quant_uint8(x.data(), q.data(), 17, 1.0f, 0.0f);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(2, q[i]) << "n=17 i=" << i;
  EXPECT_EQ(3, q[16]);
  // n < 16: only the tail rule.
  kivo::quant_uint8(x.data(), q.data(), 15, 1.0f, 0.0f);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(3, q[i]) << "n=15 i=" << i;
  // 0.49999997 rounds to 0 in the tail, 0.5 to 1; in the vector part to 0 and 0.
  const float h = 0.49999997f;
  float y[17];
  for (float& v : y) v = h;
  y[16] = 0.5f;
  y[0] = 0.5f;
  kivo::quant_uint8(y, q.data(), 17, 1.0f, 0.0f);
  EXPECT_EQ(0, q[0]);
  EXPECT_EQ(0, q[1]);
  EXPECT_EQ(1, q[16]);
  kivo::quant_uint8(y + 1, q.data(), 1, 1.0f, 0.0f);
  EXPECT_EQ(0, q[0]);
}

TEST(QuantUint8, ClampsAndNaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Each special value once in the vector part (index 0) and once in the tail (index 16).
  const float vals[] = {-3.0f, 300.0f, nan, inf, -inf, 255.4f, 254.6f, 0.0f};
  for (int part = 0; part < 2; ++part) {
    std::vector<float> x(19, 1.0f);
    std::vector<unsigned char> q(19);
    const int at = part == 0 ? 0 : 16;
    for (int v = 0; v < 8; ++v) {
      x[at] = vals[v];
      kivo::quant_uint8(x.data(), q.data(), 19, 1.0f, 0.0f);
      const unsigned char want[] = {0, 255, 0, 255, 0, 255, 255, 0};
      EXPECT_EQ(want[v], q[at]) << (part ? "tail" : "vector") << " x=" << vals[v];
    }
  }
}

// The two formulas can give different codes for the same input; find such
// an input and check each part applies its own.
TEST(QuantUint8, FormulaDependsOnPosition) {
  const float scale = 0.0371f, min = -4.25f;
  const float inv = 1.0f / scale, off = (-min) / scale;
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> dist(-4.0f, 5.0f);
  float found = 0;
  bool ok = false;
  for (int t = 0; t < 1000000 && !ok; ++t) {
    const float x = dist(rng);
    if (VectorRule(x, inv, off) != TailRule(x, inv, min)) {
      found = x;
      ok = true;
    }
  }
  ASSERT_TRUE(ok);
  std::vector<float> x(20, found);
  std::vector<unsigned char> q(20);
  kivo::quant_uint8(x.data(), q.data(), 20, scale, min);
  EXPECT_EQ(VectorRule(found, inv, off), q[3]) << "x=" << found;
  EXPECT_EQ(TailRule(found, inv, min), q[18]) << "x=" << found;
  EXPECT_NE(q[3], q[18]);
}

TEST(QuantCast, NegativeCountsWriteNothing) {
  std::vector<float> x(40, 1.0f), out(40, -1.0f);
  std::vector<int> in(40, 3);
  std::vector<unsigned char> q(40, 0xA5);
  for (int n : {-1, -16, -17, -33}) {
    kivo::quant_uint8(x.data(), q.data(), n, 1.0f, 0.0f);
    kivo::dequant_int32(in.data(), out.data(), n, 1.0f);
    for (int i = 0; i < 40; ++i) {
      ASSERT_EQ(0xA5, q[i]) << "n=" << n << " i=" << i;
      ASSERT_EQ(-1.0f, out[i]) << "n=" << n << " i=" << i;
    }
  }
}

TEST(DequantInt32, InPlaceAndRemainders) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> dist(std::numeric_limits<int>::min(),
                                          std::numeric_limits<int>::max());
  for (int n : {0, 1, 7, 8, 9, 13, 16, 37}) {
    std::vector<int> in(n);
    for (int& v : in) v = dist(rng);
    const float scale = 0.00731f;
    std::vector<float> out(n + 4, -7.0f);
    kivo::dequant_int32(in.data(), out.data(), n, scale);
    // In place through the same buffer.
    std::vector<int> io(in);
    kivo::dequant_int32(io.data(), reinterpret_cast<float*>(io.data()), n, scale);
    for (int i = 0; i < n; ++i) {
      const float want = static_cast<float>(in[i]) * scale;
      ASSERT_EQ(want, out[i]) << "n=" << n << " i=" << i;
      float got;
      std::memcpy(&got, &io[i], sizeof(got));
      ASSERT_EQ(want, got) << "in place n=" << n << " i=" << i;
    }
    for (int i = n; i < n + 4; ++i) ASSERT_EQ(-7.0f, out[i]) << "write past n";
  }
}

// A host's output need not be 32-byte aligned: every misalignment of a float
// pointer works and gives the same values.
TEST(DequantInt32, MisalignedOutput) {
  const int n = 29;
  std::vector<int> in(n);
  for (int i = 0; i < n; ++i) in[i] = i * 1001 - 9000;
  alignas(64) float buf[64];
  for (int shift = 0; shift < 8; ++shift) {
    float* out = buf + 1 + shift;  // never 32-byte aligned for shift != 7
    kivo::dequant_int32(in.data(), out, n, 0.5f);
    for (int i = 0; i < n; ++i)
      ASSERT_EQ(static_cast<float>(in[i]) * 0.5f, out[i]) << "shift=" << shift << " i=" << i;
  }
}

}  // namespace

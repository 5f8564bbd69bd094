// 3x3 depthwise kernels against a scalar reference that runs each output's
// chain in the kernels' order (window order over the taps inside the plane),
// so results are compared bit for bit.
#include "kernels/depthwise_conv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Runs the plain and the bias-plus-relu 3x3 depthwise kernels and checks each output against a
// scalar chain of fused multiply-adds. The chained setters of the tester pick sizes, mode and
// optional fixed data; Run fills the working arrays and calls the kernel; Test then has Reference
// read those same arrays, so Run must come first. Values are compared through their raw bits,
// which tells -0.0 from +0.0 and lets a NaN match an identical NaN. The later tests use Run alone,
// or call the kernels directly, where the expected values follow from the chosen inputs.
uint32_t Bits(float x) {
  uint32_t u;
  std::memcpy(&u, &x, 4);
  return u;
}

// Out of reach for the random data: nine products of values within [-1, 1] plus a bias within
// [-0.5, 0.5] stay below 10 in magnitude, so a cell still holding this was not written.
constexpr float kSentinel = -12345.0f;
constexpr int kGuard = 16;

class DwConvTester {
 public:
  DwConvTester& w(int v) {
    w_ = v;
    return *this;
  }
  DwConvTester& h(int v) {
    h_ = v;
    return *this;
  }
  DwConvTester& c(int v) {
    c_ = v;
    return *this;
  }
  DwConvTester& bias_relu(bool v) {
    bias_relu_ = v;
    return *this;
  }
  // Fixed inputs instead of random ones (filled by the caller's functor).
  DwConvTester& input(std::vector<float> v) {
    input_ = std::move(v);
    return *this;
  }
  DwConvTester& weights(std::vector<float> v) {
    weights_ = std::move(v);
    return *this;
  }
  DwConvTester& bias(std::vector<float> v) {
    bias_ = std::move(v);
    return *this;
  }

  // Runs the kernel; returns its output (without the guard).
  std::vector<float> Run() const {
    // Each size is clamped at 0 before the product, since a negative int would wrap to a huge
    // size_t.
    const size_t n = size_t(std::max(c_, 0)) * std::max(w_, 0) * std::max(h_, 0);
    // The seed depends only on sizes and mode, so a failing case gets the same data on every run.
    // Input, weights and bias draw from this one generator in that order, so fixing one of them
    // changes the random values of those after it.
    std::mt19937 rng(w_ * 131 + h_ * 7 + c_ + (bias_relu_ ? 1000 : 0));
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    in_ = input_;
    // An empty vector means "not set", so a caller cannot ask for empty data; random values
    // replace it.
    if (in_.empty()) {
      in_.resize(n);
      for (float& x : in_) x = dist(rng);
    }
    wt_ = weights_;
    if (wt_.empty()) {
      wt_.resize(9 * size_t(std::max(c_, 1)));
      for (float& x : wt_) x = dist(rng);
    }
    bs_ = bias_;
    if (bs_.empty()) {
      bs_.resize(std::max(c_, 1));
      for (float& x : bs_) x = dist(rng) * 0.5f;
    }
    // The whole buffer starts as the sentinel, so an output the kernel skips shows up as a
    // mismatch in Test, and the extra tail exposes writes past the end.
    std::vector<float> out(n + kGuard, kSentinel);
    if (bias_relu_)
      kivo::dwConv3x3s1NoPaddingBiasRelu(out.data(), in_.data(), bs_.data(), w_, h_, 1, 1,
                                         wt_.data(), 3, 3, c_, 0);
    else
      kivo::dwConv3x3s1NoPadding(out.data(), in_.data(), w_, h_, 1, 1, wt_.data(), 3, 3, c_, 0);
    for (int g = 0; g < kGuard; ++g)
      EXPECT_EQ(out[n + g], kSentinel) << Describe() << ": wrote past the output at +" << g;
    out.resize(n);
    return out;
  }

  void Test() const {
    const std::vector<float> out = Run();
    for (int ch = 0; ch < c_; ++ch)
      for (int y = 0; y < h_; ++y)
        for (int x = 0; x < w_; ++x) {
          const float want = Reference(ch, y, x);
          const float got = out[(size_t(ch) * h_ + y) * w_ + x];
          if (Bits(want) != Bits(got)) {
            // Only the first mismatch is reported, since one kernel error can spoil a whole plane.
            ADD_FAILURE() << Describe() << ": c=" << ch << " y=" << y << " x=" << x << " expected "
                          << want << " actual " << got;
            return;
          }
        }
  }

  std::string Describe() const {
    std::ostringstream os;
    os << (bias_relu_ ? "bias_relu" : "plain") << " W=" << w_ << " H=" << h_ << " C=" << c_;
    return os.str();
  }

 private:
  // Computes one output with zero padding of one cell on each side. At x = 0 the taps with j = 0
  // give xx = -1 and are skipped.
  float Reference(int ch, int y, int x) const {
    const float* plane = in_.data() + size_t(ch) * w_ * h_;
    const float* wt = wt_.data() + 9 * size_t(ch);
    float acc = bias_relu_ ? bs_[ch] : 0.0f;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        const int yy = y + i - 1, xx = x + j - 1;
        if (yy < 0 || yy >= h_ || xx < 0 || xx >= w_) continue;
        // Each fused step rounds once, so visiting the taps in another order could change the last
        // bits and break the exact comparison.
        acc = std::fma(wt[3 * i + j], plane[yy * w_ + xx], acc);
      }
    // NaN, negative sums and -0.0 all become +0.0, because none of them is greater than zero.
    if (bias_relu_) return std::isnan(acc) || !(acc > 0.0f) ? 0.0f : acc;
    return acc;
  }

  int w_ = 8, h_ = 8, c_ = 1;
  bool bias_relu_ = false;
  std::vector<float> input_, weights_, bias_;
  // Mutable because Run is const yet leaves the data it used here for Reference.
  mutable std::vector<float> in_, wt_, bs_;
};

// Widths around both block sizes (the 4- and 8-lane interiors, the
// overlapped last block) and the narrow planes that have no vector interior;
// heights for the top/bottom rows alone, pairs of middle rows and an odd one.
TEST(DwConv3x3, AllPlaneSizes) {
  const int ws[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 17, 18, 19, 25, 31, 56};
  const int hs[] = {1, 2, 3, 4, 5, 6, 7, 14};
  for (bool relu : {false, true})
    for (int w : ws)
      for (int h : hs) DwConvTester().w(w).h(h).c(3).bias_relu(relu).Test();
}

TEST(DwConv3x3, LargePlanes) {
  for (bool relu : {false, true}) {
    DwConvTester().w(56).h(56).c(4).bias_relu(relu).Test();
    // Height 113 has 111 middle rows, which is 55 pairs and one left over.
    DwConvTester().w(112).h(113).c(2).bias_relu(relu).Test();
  }
}

TEST(DwConv3x3, AllOnesCounts) {
  // Each output counts the taps inside the plane: 4 at corners, 6 on edges.
  struct Case {
    int w, h;
  };
  for (Case cs : {Case{6, 2}, Case{2, 2}, Case{7, 3}, Case{1, 1}, Case{3, 1}}) {
    const std::vector<float> out = DwConvTester()
                                       .w(cs.w)
                                       .h(cs.h)
                                       .c(1)
                                       .input(std::vector<float>(cs.w * cs.h, 1.0f))
                                       .weights(std::vector<float>(9, 1.0f))
                                       .Run();
    for (int y = 0; y < cs.h; ++y)
      for (int x = 0; x < cs.w; ++x) {
        // For the 6x2 plane, (0, 0) has 2 rows and 2 columns inside, giving 4, and (2, 0) has 2
        // and 3, giving 6. Counts this small are exact in float.
        const int rows = 1 + (y > 0) + (y + 1 < cs.h), cols = 1 + (x > 0) + (x + 1 < cs.w);
        EXPECT_EQ(out[y * cs.w + x], float(rows * cols))
            << cs.w << "x" << cs.h << " at (" << x << ", " << y << ")";
      }
  }
}

TEST(DwConv3x3, ReluClampsNegativeNanAndNegativeZero) {
  const int w = 12, h = 5;
  // Large negative bias: all zero.
  std::vector<float> out =
      DwConvTester().w(w).h(h).c(2).bias_relu(true).bias({-100.0f, -100.0f}).Run();
  // Nine taps add at most 9 to the bias of -100, so every sum is negative. Comparing bits matters
  // here: -0.0 == 0.0 would hold and hide a wrong sign.
  for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(Bits(out[i]), 0u) << "index " << i;

  // -0.0 sums (bias -0, inputs -0, positive weights) give +0.0.
  out = DwConvTester()
            .w(w)
            .h(h)
            .c(1)
            .bias_relu(true)
            .bias({-0.0f})
            .weights(std::vector<float>(9, 0.5f))
            .input(std::vector<float>(w * h, -0.0f))
            .Run();
  for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(Bits(out[i]), 0u) << "index " << i;

  // A NaN input: the outputs it reaches are 0 (relu) or NaN (plain).
  std::vector<float> in(w * h, 0.25f);
  in[2 * w + 6] = std::numeric_limits<float>::quiet_NaN();
  for (bool relu : {false, true}) {
    out = DwConvTester()
              .w(w)
              .h(h)
              .c(1)
              .bias_relu(relu)
              .bias({0.0f})
              .weights(std::vector<float>(9, 1.0f))
              .input(in)
              .Run();
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // The NaN sits at x = 6, y = 2, so the 3x3 window carries it to x 5..7 and y 1..3.
        // Elsewhere even a corner sums to 4 * 0.25 = 1, so the result is positive in both modes.
        const bool reached = std::abs(y - 2) <= 1 && std::abs(x - 6) <= 1;
        const float v = out[y * w + x];
        if (reached)
          EXPECT_TRUE(relu ? Bits(v) == 0u : std::isnan(v))
              << "relu=" << relu << " " << x << "," << y;
        else
          EXPECT_GT(v, 0.0f) << "relu=" << relu << " " << x << "," << y;
      }
  }
}

TEST(DwConv3x3, ChannelsAreIndependent) {
  const int w = 20, h = 9, c = 3;
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> in(c * w * h), wt(9 * c);
  for (float& x : in) x = dist(rng);
  for (float& x : wt) x = dist(rng);
  const std::vector<float> base = DwConvTester().w(w).h(h).c(c).input(in).weights(wt).Run();
  for (int i = 0; i < w * h; ++i) in[w * h + i] += 1.0f;  // change plane 1 only
  const std::vector<float> changed = DwConvTester().w(w).h(h).c(c).input(in).weights(wt).Run();
  for (int ch = 0; ch < c; ++ch) {
    bool same = true;
    for (int i = 0; i < w * h; ++i)
      same &= Bits(base[ch * w * h + i]) == Bits(changed[ch * w * h + i]);
    // Plane 1 must also differ, otherwise a kernel that ignored its input would pass.
    EXPECT_EQ(same, ch != 1) << "channel " << ch;
  }
}

TEST(DwConv3x3, NonPositiveSizesWriteNothing) {
  struct Case {
    int w, h, c;
  };
  for (Case cs : {Case{8, 8, 0}, Case{8, 8, -2}, Case{0, 8, 2}, Case{8, 0, 2}, Case{-3, 4, 1}}) {
    // The buffers keep a full 64 floats whatever the case's sizes, so a kernel that wrongly writes
    // one 8x8 plane overwrites sentinels instead of running off the array.
    std::vector<float> out(64, kSentinel), in(64, 1.0f), wt(18, 1.0f), bias(2, 1.0f);
    kivo::dwConv3x3s1NoPadding(out.data(), in.data(), cs.w, cs.h, 1, 1, wt.data(), 3, 3, cs.c, 0);
    kivo::dwConv3x3s1NoPaddingBiasRelu(out.data(), in.data(), bias.data(), cs.w, cs.h, 1, 1,
                                       wt.data(), 3, 3, cs.c, 0);
    for (float v : out) ASSERT_EQ(v, kSentinel) << cs.w << "x" << cs.h << " C=" << cs.c;
  }
}

}  // namespace

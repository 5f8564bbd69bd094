// The sum, mean, max, min and product reductions against a naive loop that
// runs each output's chain in ascending a (compared bit for bit), and sum and
// mean against a double-precision sum with the bound L 2^-24 sum|x|.
#include "kernels/reduce_avx2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/float_util.h"

namespace {

using kivo_test::FloatBits;
using kivo_test::kSentinelBits;
using kivo_test::SameFloat;
using kivo_test::Sentinel;
using Index = unsigned long long;

constexpr size_t kGuard = 9;
const float kNaN = std::numeric_limits<float>::quiet_NaN();

enum class Op { kSum, kMean, kMax, kMin, kProd };
const Op kOps[] = {Op::kSum, Op::kMean, Op::kMax, Op::kMin, Op::kProd};

const char* OpName(Op op) {
  const char* const names[] = {"sum", "mean", "max", "min", "prod"};
  return names[static_cast<int>(op)];
}

void RunKernel(Op op, float* out, const float* in, Index outer, Index axis, Index inner) {
  switch (op) {
    case Op::kSum:
      kivo::reduce_sum_avx2(out, in, outer, axis, inner);
      break;
    case Op::kMean:
      kivo::reduce_mean_avx2(out, in, outer, axis, inner);
      break;
    case Op::kMax:
      kivo::reduce_max_avx2(out, in, outer, axis, inner);
      break;
    case Op::kMin:
      kivo::reduce_min_avx2(out, in, outer, axis, inner);
      break;
    case Op::kProd:
      kivo::reduce_prod_avx2(out, in, outer, axis, inner);
      break;
  }
}

class ReduceTester {
 public:
  ReduceTester& outer(Index v) {
    outer_ = v;
    return *this;
  }
  ReduceTester& axis(Index v) {
    axis_ = v;
    return *this;
  }
  ReduceTester& inner(Index v) {
    inner_ = v;
    return *this;
  }
  // Fixed input instead of random values (outer * axis * inner of them).
  ReduceTester& values(std::vector<float> v) {
    values_ = std::move(v);
    return *this;
  }

  std::string Case(Op op) const {
    return std::string(OpName(op)) + " outer=" + std::to_string(outer_) +
           " axis=" + std::to_string(axis_) + " inner=" + std::to_string(inner_);
  }

  // The kernel's outputs; the input is a vector of exactly its size, so the
  // sanitizer build sees any read past it, and the output has guards.
  std::vector<float> Run(Op op) {
    const size_t n = size_t(outer_ * axis_ * inner_), m = size_t(outer_ * inner_);
    in_ = values_.empty() ? kivo_test::Random(n, uint32_t(n * 7 + outer_ + inner_), -1.0f, 1.0f)
                          : values_;
    std::vector<float> buf(m + 2 * kGuard, Sentinel());
    RunKernel(op, buf.data() + kGuard, in_.data(), outer_, axis_, inner_);
    for (size_t g = 0; g < kGuard; ++g) {
      EXPECT_EQ(FloatBits(buf[g]), kSentinelBits) << Case(op) << ": wrote before out";
      EXPECT_EQ(FloatBits(buf[kGuard + m + g]), kSentinelBits) << Case(op) << ": wrote past out";
    }
    return std::vector<float>(buf.begin() + kGuard, buf.begin() + kGuard + m);
  }

  // The chain of out[o][j], as written.
  float Reference(Op op, Index o, Index j) const {
    const float* p = in_.data() + o * axis_ * inner_ + j;
    float r = p[0];
    for (Index a = 1; a < axis_; ++a) {
      const float x = p[a * inner_];
      switch (op) {
        case Op::kMax:
          r = (r > x) ? r : x;
          break;
        case Op::kMin:
          r = (r < x) ? r : x;
          break;
        case Op::kProd:
          r = r * x;
          break;
        default:
          r = r + x;
      }
    }
    return op == Op::kMean ? r * (1.0f / static_cast<float>(axis_)) : r;
  }

  // Returns false after the first reported mismatch.
  bool Test(Op op) {
    const std::vector<float> out = Run(op);
    for (Index o = 0; o < outer_; ++o)
      for (Index j = 0; j < inner_; ++j) {
        const float want = Reference(op, o, j), got = out[o * inner_ + j];
        if (!SameFloat(want, got)) {
          ADD_FAILURE() << Case(op) << " [" << (j < inner_ - inner_ % 8 ? "vector" : "scalar")
                        << "] o=" << o << " j=" << j << " expected " << want << " (0x" << std::hex
                        << FloatBits(want) << ") actual " << got << " (0x" << FloatBits(got)
                        << std::dec << ")";
          return false;
        }
        const bool sum = op == Op::kSum || op == Op::kMean;
        if (sum && values_.empty() && !CheckDouble(op, o, j, got)) return false;
      }
    return true;
  }

 private:
  // |got - exact| <= L 2^-24 sum|x| for the sum; the mean adds the rounding
  // of q and of the product.
  bool CheckDouble(Op op, Index o, Index j, float got) const {
    const float* p = in_.data() + o * axis_ * inner_ + j;
    double exact = 0, abs = 0;
    for (Index a = 0; a < axis_; ++a) {
      exact += p[a * inner_];
      abs += std::fabs(p[a * inner_]);
    }
    double tol = double(axis_) * std::ldexp(abs, -24);
    if (op == Op::kMean) {
      exact /= double(axis_);
      tol = tol / double(axis_) + std::ldexp(std::fabs(exact), -22);
    }
    if (std::fabs(got - exact) <= tol) return true;
    ADD_FAILURE() << Case(op) << " double reference, o=" << o << " j=" << j << " expected "
                  << exact << " +- " << tol << " actual " << got;
    return false;
  }

  Index outer_ = 1, axis_ = 1, inner_ = 1;
  std::vector<float> values_, in_;
};

// inner = 8k + r around every panel width (8, 16, 32, 64 columns), inner 1
// (eight or sixteen slices at once) and 2 .. 7, slice counts around the groups of
// eight and sixteen, axis lengths around the 8 x 8 blocks of the inner-1
// walk and its 16-element steps.
TEST(Reduce, MatchesChainReference) {
  for (Op op : kOps)
    for (Index inner : {1, 2, 3, 7, 8, 9, 15, 16, 17, 24, 31, 32, 33, 63, 64, 65, 71, 127, 136})
      for (Index outer : {1, 3, 8, 9, 17, 25})
        for (Index axis : {1, 2, 7, 8, 9, 16, 17, 24, 31, 64})
          if (!ReduceTester().outer(outer).axis(axis).inner(inner).Test(op)) return;
}

TEST(Reduce, LongAxes) {
  for (Op op : kOps) {
    ReduceTester().outer(1).axis(1000).inner(1).Test(op);
    ReduceTester().outer(16).axis(1000).inner(1).Test(op);
    ReduceTester().outer(17).axis(1024).inner(1).Test(op);  // rows 4 KB apart
    ReduceTester().outer(2).axis(1000).inner(1027).Test(op);
    ReduceTester().outer(1).axis(100003).inner(1).Test(op);
  }
}

// The worked example: [2][3][1] holding 0 .. 5.
TEST(Reduce, SmallExample) {
  const std::vector<float> x = {0, 1, 2, 3, 4, 5};
  ReduceTester t;
  t.outer(2).axis(3).inner(1).values(x);
  EXPECT_EQ(t.Run(Op::kSum), (std::vector<float>{3.0f, 12.0f}));
  EXPECT_EQ(t.Run(Op::kMax), (std::vector<float>{2.0f, 5.0f}));
  const float q = 1.0f / 3.0f;
  EXPECT_EQ(t.Run(Op::kMean), (std::vector<float>{3.0f * q, 12.0f * q}));
  // The mean is sum * q, not sum / axis: for a sum of 5 the two differ.
  ASSERT_NE(FloatBits(5.0f * q), FloatBits(5.0f / 3.0f));
  for (Index inner : {1, 8}) {  // the scalar and the vector walk
    std::vector<float> y;
    for (float v : {1.0f, 2.0f, 2.0f}) y.insert(y.end(), inner, v);
    const std::vector<float> mean = ReduceTester().axis(3).inner(inner).values(y).Run(Op::kMean);
    for (float m : mean) EXPECT_EQ(FloatBits(m), FloatBits(5.0f * q)) << "inner=" << inner;
  }
}

// Max and min: a NaN last along the axis survives; anywhere else it is
// replaced by the next value, so the result covers only what follows it.
TEST(Reduce, MaxMinNanRules) {
  const Index axis = 9;
  for (Op op : {Op::kMax, Op::kMin})
    for (Index inner : {1, 3, 8, 11})
      for (Index pos : {Index(0), Index(4), axis - 1}) {
        const Index outer = 9;
        std::vector<float> x = kivo_test::Random(size_t(outer * axis * inner), 17);
        for (Index o = 0; o < outer; ++o)
          for (Index j = 0; j < inner; ++j) x[(o * axis + pos) * inner + j] = kNaN;
        ReduceTester t;
        t.outer(outer).axis(axis).inner(inner).values(x);
        t.Test(op);
        const std::vector<float> out = t.Run(op);
        for (Index o = 0; o < outer; ++o)
          for (Index j = 0; j < inner; ++j) {
            const float got = out[o * inner + j];
            const std::string where = std::string(OpName(op)) + " NaN at " + std::to_string(pos) +
                                      " inner=" + std::to_string(inner) + " o=" +
                                      std::to_string(o) + " j=" + std::to_string(j);
            if (pos == axis - 1) {
              EXPECT_TRUE(std::isnan(got)) << where;
              continue;
            }
            float want = x[(o * axis + pos + 1) * inner + j];
            for (Index a = pos + 2; a < axis; ++a) {
              const float v = x[(o * axis + a) * inner + j];
              want = op == Op::kMax ? std::max(want, v) : std::min(want, v);
            }
            EXPECT_EQ(got, want) << where;
          }
      }
}

TEST(Reduce, SumAndMeanPropagateNanAndInfinity) {
  const float inf = std::numeric_limits<float>::infinity();
  for (Index inner : {1, 8, 9}) {
    std::vector<float> x(size_t(3 * inner), 1.0f);
    x[0] = kNaN;  // a = 0, column 0
    if (inner > 1) x[inner + 1] = inf;  // a = 1, column 1
    ReduceTester t;
    t.axis(3).inner(inner).values(x);
    for (Op op : {Op::kSum, Op::kMean}) {
      t.Test(op);
      const std::vector<float> out = t.Run(op);
      EXPECT_TRUE(std::isnan(out[0])) << OpName(op) << " inner=" << inner;
      if (inner > 1) {
        EXPECT_EQ(out[1], inf) << OpName(op) << " inner=" << inner;
      }
    }
  }
}

// Zero outer, axis or inner: nothing is read (in is null) and nothing written.
TEST(Reduce, EmptyShapesReadAndWriteNothing) {
  struct Case {
    Index outer, axis, inner;
  };
  for (Case c : {Case{3, 0, 9}, Case{9, 0, 1}, Case{1, 0, 64}, Case{0, 5, 8}, Case{4, 5, 0}})
    for (Op op : kOps) {
      std::vector<float> out(64, Sentinel());
      RunKernel(op, out.data(), nullptr, c.outer, c.axis, c.inner);
      for (float v : out)
        ASSERT_EQ(FloatBits(v), kSentinelBits)
            << OpName(op) << " outer=" << c.outer << " axis=" << c.axis << " inner=" << c.inner;
    }
}

}  // namespace

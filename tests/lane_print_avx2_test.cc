// The lane printers: exact text of every lane in lane order, one blank
// after each, no line end.
#include <gtest/gtest.h>
#include <immintrin.h>

#include <cmath>
#include <cstdio>
#include <string>

#include "kernels/common.h"

namespace {

// Checks the AVX2 lane printers by comparing their standard output with literal text. Printed does
// the capture, and each test hands it a printer and a vector. The setr intrinsics list lane 0
// first, so expected strings read in argument order.
template <typename Print, typename Vec>
std::string Printed(Print print, Vec v) {
  testing::internal::CaptureStdout();
  print(v);
  // Flushes stdio's buffer so the text has reached the captured stream before it is read back.
  std::fflush(stdout);
  return testing::internal::GetCapturedStdout();
}

TEST(LanePrint, FloatsWidenedToEightDecimals) {
  std::string ones;
  for (int i = 0; i < 8; ++i) ones += "1.00000000 ";
  EXPECT_EQ(ones, Printed(kivo::print256_8f, _mm256_set1_ps(1.0f)));
  // Expected digits are those of the nearest float, so 3.14159265f prints as 3.14159274.
  EXPECT_EQ("0.00000000 -0.00000000 0.10000000 -2.50000000 3.14159274 100000.00000000 inf -nan ",
            Printed(kivo::print256_8f, _mm256_setr_ps(0.0f, -0.0f, 0.1f, -2.5f, 3.14159265f, 1e5f,
                                                      INFINITY, -__builtin_nanf(""))));
}

TEST(LanePrint, IntegersInLaneOrder) {
  EXPECT_EQ("0 1 -1 2147483647 -2147483648 7 -8 100 ",
            Printed(kivo::print256_8i,
                    _mm256_setr_epi32(0, 1, -1, 2147483647, -2147483647 - 1, 7, -8, 100)));
  EXPECT_EQ("0 1 -1 32767 -32768 5 6 7 8 9 10 11 12 13 -14 15 ",
            Printed(kivo::print256_s16, _mm256_setr_epi16(0, 1, -1, 32767, -32768, 5, 6, 7, 8, 9,
                                                          10, 11, 12, 13, -14, 15)));
  std::string s8, u8;
  for (int i = 0; i < 32; ++i) {
    // From i = 28 to 29 the value goes from 124 to 133, which wraps to -123 as signed but stays
    // 133 as unsigned.
    s8 += std::to_string(static_cast<signed char>(i * 9 - 128)) + " ";
    u8 += std::to_string(static_cast<unsigned char>(i * 9 - 128)) + " ";
  }
  // The aligned load below requires a 32-byte boundary.
  alignas(32) signed char bytes[32];
  for (int i = 0; i < 32; ++i) bytes[i] = static_cast<signed char>(i * 9 - 128);
  const __m256i v = _mm256_load_si256(reinterpret_cast<const __m256i*>(bytes));
  EXPECT_EQ(s8, Printed(kivo::print256_s8, v));
  EXPECT_EQ(u8, Printed(kivo::print256_u8, v));
}

}  // namespace

// Lane printers for 256-bit vectors (debugging aids for a host; nothing in
// the library calls them).
#include <immintrin.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "kernels/common.h"

namespace kivo {
namespace {

template <typename Lane, typename Vec>
void PrintLanes(Vec v, const char* format) {
  constexpr int kLanes = sizeof(Vec) / sizeof(Lane);
  Lane lanes[kLanes];
  static_assert(sizeof lanes == sizeof v, "one vector of lanes");
  std::memcpy(lanes, &v, sizeof v);
  for (int i = 0; i < kLanes; ++i) std::printf(format, lanes[i]);
}

}  // namespace

void print256_u8(__m256i v) {
  PrintLanes<uint8_t>(v, "%d ");
}
void print256_s8(__m256i v) {
  PrintLanes<int8_t>(v, "%d ");
}
void print256_s16(__m256i v) {
  PrintLanes<int16_t>(v, "%d ");
}
void print256_8i(__m256i v) {
  PrintLanes<int32_t>(v, "%d ");
}
void print256_8f(__m256 v) {
  PrintLanes<float>(v, "%.8f ");
}

}  // namespace kivo

// String and memory utilities shared by the runtime and the layers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace kivo {

// Appends every maximal run of characters not in `delims` to `out`
// (out is not cleared; empty pieces never appear).
void stringSplit(const std::string& text, const std::string& delims, std::vector<std::string>& out);
// Trims blanks (' ' only) from both ends.
void stringTrim(const std::string& text, std::string& out);
// Splits a tensor name "layer:index" at its last colon; no colon gives index 0.
std::pair<std::string, int> split_colon(const std::string& name);

// Aligned allocation. Any alignment is accepted (rounded up to a power of two
// no smaller than a pointer); size 0 still returns a unique block.
void* mm_malloc(uint64_t size, uint64_t alignment);
void mm_free(void* p);

// dst (cols x rows) = transpose of src (rows x cols); the arrays must not overlap.
template <typename T>
void matrix_transpose2(const T* src, uint64_t rows, uint64_t cols, T* dst) {
  for (uint64_t i = 0; i < rows; ++i)
    for (uint64_t j = 0; j < cols; ++j) dst[j * rows + i] = src[i * cols + j];
}

// In-place transpose through caller scratch of rows x cols elements.
template <typename T>
void matrix_transpose(T* a, uint64_t rows, uint64_t cols, T* tmp) {
  matrix_transpose2(a, rows, cols, tmp);
  for (uint64_t i = 0; i < rows * cols; ++i) a[i] = tmp[i];
}

uint64_t divide_round_up(uint64_t a, uint64_t b);
void flush_cache(const void* p, uint64_t bytes);
void robustSoftmax(const float* in, float* out, uint64_t n);
std::string printArrayBreviary(const float* p, uint64_t n, int k);
void matrixTrans(float* a, uint64_t rows, uint64_t cols);

// Description numbers, read as the C runtime's atoi/atof would in the "C"
// locale whatever the host's locale; an int beyond 32 bits clamps.
int ParseInt(const std::string& text);
double ParseDouble(const std::string& text);

namespace internal {
// The SizeProduct family below, with `limit` the largest product taken.
template <typename T>
inline int64_t CheckedProduct(const T* f, size_t n, int64_t limit) {
  int64_t r = 1;
  for (size_t i = n; i-- > 0;) {
    const int64_t v = f[i];
    if (v < 0 || __builtin_mul_overflow(r, v, &r) || r > limit) return -1;
  }
  return r;
}
}  // namespace internal

// Checked sizes: every element count, byte count and index range that the
// runtime or a layer forms goes through these. The product of non-negative
// factors; -1 for a negative factor or a product past the limit. Partial
// products are checked from the last factor back, the way a shape's strides
// are formed, so a 0 in front hides no overflow behind it.
//   SizeProduct: within int64 (byte counts, scratch, 64-bit offsets).
//   SizeProduct32: within int32 (element counts of tensors, strides, the int
//   arguments of the kernels).
int64_t SizeProduct(std::initializer_list<int64_t> factors);
int64_t SizeProduct32(std::initializer_list<int64_t> factors);
int64_t SizeProduct(const int64_t* factors, size_t n);
// Shape dims: inline, as every run reshapes its outputs through it.
inline int64_t SizeProduct32(const int32_t* factors, size_t n) {
  return internal::CheckedProduct(factors, n, std::numeric_limits<int32_t>::max());
}

// Rounds n up to a multiple of `align` (a power of two).
inline uint64_t RoundUp(uint64_t n, uint64_t align) {
  return (n + align - 1) & ~(align - 1);
}

namespace internal {
// Test hook: when set, mm_malloc calls it instead of the system allocator
// (for counting allocations or injecting failures). Not exported.
using MallocHook = void* (*)(uint64_t size, uint64_t alignment);
__attribute__((visibility("hidden"))) void SetMallocHook(MallocHook hook);
// The allocator that mm_malloc uses without a hook.
__attribute__((visibility("hidden"))) void* SystemAlignedAlloc(uint64_t size, uint64_t alignment);
}  // namespace internal

}  // namespace kivo

// Shared by the layers that move elements without arithmetic: outputs made
// as views of their input, the dispatch on element size to an opaque unit
// type, and the batch and item geometry of a tensor.
#pragma once

#include <cstdint>
#include <cstring>

#include "runtime/tensor.h"

namespace kivo {

// `out` becomes a view of `in`: nothing when out is in; otherwise out drops
// its block, takes a copy of in's header (data, count, allocator, device,
// type, shape, strides) and in's reference count, when it has one, grows
// by 1. A tensor that wraps caller memory has no count. No allocation.
void MakeView(const Tensor& in, Tensor& out);

// Whether DispatchElementSize takes elements of `element_size` bytes: for
// layers that must refuse a type before they reshape their output.
inline bool HasUnitSize(uint64_t element_size) {
  return element_size == 1 || element_size == 2 || element_size == 4;
}

// Calls fn(T{}) with T the unsigned unit of an element of `element_size`
// bytes (uint8_t, uint16_t or uint32_t) and returns what fn returns; false
// for any other size (the 8-byte "float64", the 0 of "unknown").
template <typename Fn>
bool DispatchElementSize(uint64_t element_size, Fn&& fn) {
  switch (element_size) {
    case 1:
      return fn(uint8_t{});
    case 2:
      return fn(uint16_t{});
    case 4:
      return fn(uint32_t{});
    default:
      return false;
  }
}

// n bytes from src to dst; a zero-length copy touches neither pointer
// (either may then be null).
inline void CopyBytes(void* dst, const void* src, uint64_t n) {
  if (n != 0) std::memcpy(dst, src, n);
}

// Dim 0 of t; a rank-0 tensor is one item.
int64_t BatchOf(const Tensor& t);
// Elements of one item of t (strides.dims[1]); a rank-0 tensor's one item
// is its element.
int64_t ItemStride(const Tensor& t);
// A declared shape with its leading dim (the -1 batch marker) replaced by
// `batch`.
ShapeType WithBatch(const ShapeType& declared, int64_t batch);

}  // namespace kivo

// Index tuples, joined shapes and full declared shapes of the index layers.
#include "layers/index_util.h"

namespace kivo {

int64_t TupleOffset(const void* index, int64_t t, int64_t K, const Tensor& target, uint64_t first,
                    int64_t base, int64_t slice) {
  int64_t offset = base;
  for (int64_t c = 0; c < K; ++c) {
    const int64_t i = IndexAt32(index, t * K + c);
    if (i < 0 || i >= target.shape.dims[first + c]) return -1;
    offset += i * target.strides.dims[first + c + 1];
  }
  if (offset + slice > target.numel()) return -1;
  return offset;
}

DimsBuilder& DimsBuilder::Add(const ShapeType& s, int64_t from, int64_t to) {
  const int64_t rank = static_cast<int64_t>(s.ndim <= kMaxRank ? s.ndim : kMaxRank);
  if (from < 0) from = 0;
  if (to > rank) to = rank;
  for (int64_t d = from; d < to && count < 3 * kMaxRank; ++d) dims[count++] = s.dims[d];
  return *this;
}

bool DimsBuilder::Finish(ShapeType* out) const {
  for (int d = kMaxRank; d < count; ++d)
    if (dims[d] != 1) return false;
  *out = Truncated();
  return true;
}

ShapeType DimsBuilder::Truncated() const {
  ShapeType s;
  s.ndim = count < kMaxRank ? count : kMaxRank;
  for (uint64_t d = 0; d < s.ndim; ++d) s.dims[d] = dims[d];
  return s;
}

ShapeType FullShape(const std::vector<int>& list) {
  ShapeType s;
  s.ndim = list.size() < kMaxRank ? list.size() : kMaxRank;
  for (uint64_t d = 0; d < s.ndim; ++d) s.dims[d] = list[d];
  return s;
}

int64_t TupleCount(const Tensor& index) {
  if (index.empty() || index.shape.ndim == 0) return 0;
  const int64_t K = index.shape.dims[index.shape.ndim - 1];
  return K > 0 ? index.numel() / K : 0;
}

}  // namespace kivo

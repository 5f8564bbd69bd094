// Index tuples, joined shapes and full declared shapes of the index layers.
#include "layers/index_util.h"

namespace kivo {

// Appends after the dims already held, so call order is dim order. An empty or reversed range adds
// nothing, and three full shapes fit.
DimsBuilder& DimsBuilder::Add(const ShapeType& s, int64_t from, int64_t to) {
  const int64_t rank = static_cast<int64_t>(s.ndim <= kMaxRank ? s.ndim : kMaxRank);
  if (from < 0) from = 0;
  if (to > rank) to = rank;
  for (int64_t d = from; d < to && count < 3 * kMaxRank; ++d) dims[count++] = s.dims[d];
  return *this;
}

// Sizes 2,3,4,5,6,7,1 finish as the first six; a trailing 2 instead returns false and leaves out
// untouched.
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

// The rank test comes before the last dim is read, since ndim - 1 would wrap at rank 0. Shape 5 x
// 2 gives 10 / 2 = 5 tuples.
int64_t TupleCount(const Tensor& index) {
  if (index.empty() || index.shape.ndim == 0) return 0;
  const int64_t K = index.shape.dims[index.shape.ndim - 1];
  return K > 0 ? index.numel() / K : 0;
}

}  // namespace kivo

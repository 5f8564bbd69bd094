// Output pool, scratch arena, private and shared weight pools.
#include "runtime/mempool.h"

#include "runtime/common.h"

namespace kivo {

PoolAllocator::~PoolAllocator() {
  for (Block& b : free) mm_free(b.block);
  free.clear();
  used.clear();
}

void* PoolAllocator::Alloc(uint64_t n) {
  for (size_t i = 0; i < free.size(); ++i) {
    const uint64_t s = free[i].size;
    // A kept block serves requests from 90/128 of its size up to its size.
    if (s >= n && ((s * 90u) >> 7) <= n) {
      Block b = free[i];
      free.erase(free.begin() + static_cast<std::ptrdiff_t>(i));
      used.push_back(b);
      return b.block;
    }
  }
  void* p = mm_malloc(n, 64);
  if (p) used.push_back({n, p});
  return p;
}

void PoolAllocator::Free(void* p) {
  if (!p) return;
  for (size_t i = 0; i < used.size(); ++i) {
    if (used[i].block == p) {
      free.push_back(used[i]);
      used.erase(used.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }
  // A block given back twice is already on the free list: keep it there
  // instead of releasing it under the list's feet.
  for (const Block& b : free)
    if (b.block == p) return;
  mm_free(p);
}

PreAllocator::~PreAllocator() {
  mm_free(base);
}

uint64_t PreAllocator::PreAlloc(uint64_t n) {
  const uint64_t a = RoundUp(n, 64);
  cur += a;
  if (cur > peak) peak = cur;
  if (layer >= plan.size()) plan.resize(layer + 1);
  plan[layer].push_back(a);
  return a;
}

void PreAllocator::PreFree(void* rounded) {
  cur -= reinterpret_cast<uint64_t>(rounded);
}

int PreAllocator::InitAlloc() {
  if (cur != 0) return -1;
  mm_free(base);
  base = nullptr;
  arena_size = 0;
  base = static_cast<char*>(mm_malloc(peak, 64));
  if (!base) return -2;
  arena_size = peak;
  planning = false;
  return 0;
}

void PreAllocator::BeginPlanning() {
  cur = 0;
  planning = true;
  layer = 0;
  step = 0;
  plan.clear();
}

void PreAllocator::BeginLayer(uint64_t layer_index) {
  layer = layer_index;
  step = 0;
}

void* PreAllocator::Alloc(uint64_t n) {
  const uint64_t a = RoundUp(n, 64);
  // Never past the planned arena: a layer that takes more than it planned
  // gets null (and fails) instead of writing beyond the block. Compared
  // without forming cur + a, which could wrap.
  if (!base || a < n || cur > arena_size || a > arena_size - cur) return nullptr;
  if (!planning) {
    if (layer >= plan.size() || step >= plan[layer].size() || a > plan[layer][step])
      return nullptr;
    ++step;
  }
  void* p = base + cur;
  cur += a;
  return p;
}

void PreAllocator::Free(void* p) {
  // Giving back a slice gives back every slice taken after it; a pointer
  // outside the arena changes nothing.
  const uint64_t off = reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(base);
  if (off <= peak && off < cur) cur = off;
}

template <typename T>
bool PrivateMemPool<T>::Alloc(T** out, uint64_t bytes) {
  void* p = mm_malloc(bytes, 128);
  if (!p) return false;
  blocks[p] = bytes;
  *out = static_cast<T*>(p);
  return true;
}

template <typename T>
bool PrivateMemPool<T>::Free(T** p) {
  auto it = blocks.find(static_cast<const void*>(*p));
  if (it == blocks.end()) return false;
  mm_free(const_cast<void*>(it->first));
  blocks.erase(it);
  *p = nullptr;
  return true;
}

template <typename T>
bool PrivateMemPool<T>::FreeAll() {
  for (auto& b : blocks) mm_free(const_cast<void*>(b.first));
  blocks.clear();
  return true;
}

template <typename T>
bool PrivateMemPool<T>::GetSize(const T* p, uint64_t* bytes) const {
  auto it = blocks.find(static_cast<const void*>(p));
  if (it == blocks.end()) return false;
  *bytes = it->second;
  return true;
}

template <typename T>
void PrivateMemPool<T>::PrintStats() const {
  uint64_t total = 0;
  for (const auto& b : blocks) total += b.second;
  (void)total;
}

template <typename T>
bool ShareMemPool<T>::Alloc(T** out, uint64_t bytes) {
  const uint64_t need = RoundUp(bytes, 128);
  // Compared without forming used + need, which could wrap.
  if (need < bytes || used > capacity || need > capacity - used) return false;
  *out = reinterpret_cast<T*>(reinterpret_cast<char*>(base) + used);
  used += need;
  return true;
}

template class PrivateMemPool<float>;
template class PrivateMemPool<int>;
template class PrivateMemPool<void>;
template class ShareMemPool<float>;
template class ShareMemPool<int>;

}  // namespace kivo

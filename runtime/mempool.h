// Allocators and memory pools: the output pool, the planned scratch arena,
// a layer's private aligned buffers and the shared packed-weights arena.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace kivo {

class Allocator {
 public:
  virtual ~Allocator() = default;
  virtual void* Alloc(uint64_t bytes) = 0;
  virtual void Free(void* p) = 0;
  virtual void FreeAll() = 0;
};

// Recycles output blocks: a kept block of size s serves a request n with
// s >= n and (s * 90) >> 7 <= n; otherwise a new 64-byte-aligned block.
class PoolAllocator : public Allocator {
 public:
  struct Block {
    uint64_t size;
    void* block;
  };

  PoolAllocator() = default;
  PoolAllocator(const PoolAllocator&) = delete;
  PoolAllocator& operator=(const PoolAllocator&) = delete;
  ~PoolAllocator() override;

  void* Alloc(uint64_t bytes) override;
  void Free(void* p) override;
  void FreeAll() override {}

  const std::vector<Block>& used_blocks() const { return used; }
  const std::vector<Block>& free_blocks() const { return free; }

 private:
  std::vector<Block> used;
  std::vector<Block> free;
};

// The scratch arena. Planning: PreAlloc/PreFree in stack order track the
// peak and record, per layer, the sizes it reserved in order; InitAlloc
// allocates the arena once. Running: Alloc/Free carve it as a stack. Alloc
// returns null past the planned peak, and when the current layer takes a
// block beyond what it planned (a block larger than the one planned at that
// step, or more blocks than planned), so a layer whose run drifts from its
// plan fails cleanly instead of taking another layer's share.
class PreAllocator : public Allocator {
 public:
  PreAllocator() = default;
  PreAllocator(const PreAllocator&) = delete;
  PreAllocator& operator=(const PreAllocator&) = delete;
  ~PreAllocator() override;

  void* Alloc(uint64_t bytes) override;
  void Free(void* p) override;
  void FreeAll() override {}
  virtual uint64_t PreAlloc(uint64_t bytes);
  virtual void PreFree(void* rounded);
  // 0 when the arena was made; -1 for an unbalanced plan; -2 when the arena
  // cannot be allocated.
  virtual int InitAlloc();

  // Puts the stack back to empty at the start of a run; the current layer's
  // takes start again from its first planned block.
  void Reset() {
    cur = 0;
    step = 0;
  }
  // Starts a new planning pass (the peak of earlier plans is kept).
  void BeginPlanning();
  // Marks the layer whose planning or run calls follow.
  void BeginLayer(uint64_t layer_index);

  char* arena_base() const { return base; }
  uint64_t top() const { return cur; }
  uint64_t planned_peak() const { return peak; }

 private:
  char* base = nullptr;
  uint64_t cur = 0;
  uint64_t peak = 0;
  uint64_t arena_size = 0;
  bool planning = true;
  uint64_t layer = 0;
  uint64_t step = 0;
  // Per layer index: the rounded sizes it planned, in order. Filled while
  // planning only, so a run allocates nothing here.
  std::vector<std::vector<uint64_t>> plan;
};

// A layer's own registry of 128-byte-aligned buffers, freed with the layer.
template <typename T>
class PrivateMemPool {
 public:
  PrivateMemPool() = default;
  PrivateMemPool(const PrivateMemPool&) = delete;
  PrivateMemPool& operator=(const PrivateMemPool&) = delete;
  ~PrivateMemPool() {
    if (!blocks.empty()) FreeAll();
  }

  bool Alloc(T** out, uint64_t bytes);
  bool Free(T** p);
  bool FreeAll();
  bool GetSize(const T* p, uint64_t* bytes) const;
  void PrintStats() const;
  uint64_t block_count() const { return blocks.size(); }

 private:
  std::map<const void*, uint64_t> blocks;
};

// Carves a caller-owned buffer into 128-byte-rounded slices; never frees.
template <typename T>
class ShareMemPool {
 public:
  ShareMemPool(T* buffer, uint64_t capacity_bytes) : base(buffer), capacity(capacity_bytes) {}
  ShareMemPool(const ShareMemPool&) = delete;
  ShareMemPool& operator=(const ShareMemPool&) = delete;

  bool Alloc(T** out, uint64_t bytes);

  T* base;
  uint64_t used = 0;
  uint64_t capacity;
};

extern template class PrivateMemPool<float>;
extern template class PrivateMemPool<int>;
extern template class PrivateMemPool<void>;
extern template class ShareMemPool<float>;
extern template class ShareMemPool<int>;

}  // namespace kivo

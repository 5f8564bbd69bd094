// The output pool, the planned scratch arena, private and shared pools.
#include "runtime/mempool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "runtime/common.h"
#include "tests/support/model_util.h"

namespace kivo {
namespace {

using kivo_test::MallocFailer;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

bool Aligned(const void* p, uintptr_t a) {
  return reinterpret_cast<uintptr_t>(p) % a == 0;
}

// --- PoolAllocator ---------------------------------------------------------

TEST(PoolAllocatorTest, ReuseWindow) {
  // A kept 1000-byte block serves 703..1000 bytes ((1000 * 90) >> 7 = 703)
  // and keeps its size; outside that window a new block is made.
  struct Case {
    uint64_t request;
    bool reused;
  };
  const Case cases[] = {{1000, true}, {800, true}, {703, true}, {702, false}, {1001, false}};
  for (const Case& c : cases) {
    PoolAllocator pool;
    void* kept = pool.Alloc(1000);
    ASSERT_NE(kept, nullptr);
    pool.Free(kept);
    ASSERT_EQ(pool.free_blocks().size(), 1u);
    void* p = pool.Alloc(c.request);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(Aligned(p, 64));
    EXPECT_EQ(p == kept, c.reused) << "request " << c.request;
    ASSERT_EQ(pool.used_blocks().size(), 1u);
    EXPECT_EQ(pool.used_blocks().back().size, c.reused ? 1000u : c.request)
        << "request " << c.request;
    EXPECT_EQ(pool.free_blocks().size(), c.reused ? 0u : 1u) << "request " << c.request;
    pool.Free(p);
  }
}

TEST(PoolAllocatorTest, FirstFitInFreeOrder) {
  PoolAllocator pool;
  void* a = pool.Alloc(1000);
  void* b = pool.Alloc(900);
  pool.Free(a);
  pool.Free(b);
  // Both fit 800; the first freed comes first.
  void* p = pool.Alloc(800);
  EXPECT_EQ(p, a);
  // Freed blocks go to the end of the list: now b is ahead of a.
  pool.Free(p);
  ASSERT_EQ(pool.free_blocks().size(), 2u);
  EXPECT_EQ(pool.free_blocks()[0].block, b);
  EXPECT_EQ(pool.free_blocks()[1].block, a);
  EXPECT_EQ(pool.Alloc(800), b);
  EXPECT_EQ(pool.Alloc(800), a);
  // A block that fits nobody's window is not taken ahead of order.
  pool.Free(b);
  pool.Free(a);
  EXPECT_EQ(pool.Alloc(950), a);  // b (900) is too small
  pool.Free(a);
}

TEST(PoolAllocatorTest, BlockFreedTwiceIsKeptOnce) {
  PoolAllocator pool;
  void* a = pool.Alloc(256);
  pool.Free(a);
  pool.Free(a);
  ASSERT_EQ(pool.free_blocks().size(), 1u);
  EXPECT_EQ(pool.Alloc(256), a);
  void* b = pool.Alloc(256);
  EXPECT_NE(b, a);
  pool.Free(a);
  pool.Free(b);
  pool.Free(nullptr);
  EXPECT_EQ(pool.free_blocks().size(), 2u);
}

TEST(PoolAllocatorTest, ForeignBlockIsReleasedAtOnce) {
  PoolAllocator pool;
  void* foreign = mm_malloc(64, 64);
  pool.Free(foreign);  // the leak checker catches it if kept
  EXPECT_TRUE(pool.free_blocks().empty());
  EXPECT_TRUE(pool.used_blocks().empty());
}

TEST(PoolAllocatorTest, FailedAllocationRecordsNothing) {
  PoolAllocator pool;
  MallocFailer fail(0);
  EXPECT_EQ(pool.Alloc(100), nullptr);
  EXPECT_TRUE(pool.used_blocks().empty());
}

// Hands out fake addresses for huge sizes so the 64-bit reuse rule can be
// exercised without memory; the blocks are never released.
alignas(64) char fake_block[64];
void* FakeHugeAlloc(uint64_t size, uint64_t) {
  return size == (uint64_t{1} << 62) ? fake_block : nullptr;
}

struct ScopedHook {
  explicit ScopedHook(internal::MallocHook hook) { internal::SetMallocHook(hook); }
  ~ScopedHook() { internal::SetMallocHook(nullptr); }
};

TEST(PoolAllocatorTest, ReuseRuleWrapsInUnsigned64Bit) {
  PoolAllocator pool;
  {
    ScopedHook hook(FakeHugeAlloc);
    const uint64_t s = uint64_t{1} << 62;
    void* big = pool.Alloc(s);
    ASSERT_EQ(big, fake_block);
    pool.Free(big);
    // (s * 90) mod 2^64 = 2^63, so the window starts at 2^63 >> 7 = 2^56.
    EXPECT_EQ(pool.Alloc((uint64_t{1} << 56) - 1), nullptr);  // new block (the hook refuses)
    EXPECT_EQ(pool.Alloc(uint64_t{1} << 56), fake_block);
  }
  // The fake block must stay on the used list, which the destructor leaves
  // alone.
  ASSERT_EQ(pool.used_blocks().size(), 1u);
  EXPECT_TRUE(pool.free_blocks().empty());
}

// --- PreAllocator ----------------------------------------------------------

TEST(PreAllocatorTest, PreAllocRounds) {
  const uint64_t cases[][2] = {{0, 0}, {1, 64}, {64, 64}, {65, 128}, {1000, 1024}};
  for (const auto& c : cases) {
    PreAllocator pre;
    EXPECT_EQ(pre.PreAlloc(c[0]), c[1]) << c[0];
    EXPECT_EQ(pre.top(), c[1]);
  }
}

TEST(PreAllocatorTest, PlanAndRun) {
  PreAllocator pre;
  pre.BeginPlanning();
  pre.BeginLayer(0);
  const uint64_t a = pre.PreAlloc(100);
  const uint64_t b = pre.PreAlloc(10);
  EXPECT_EQ(a, 128u);
  EXPECT_EQ(b, 64u);
  pre.PreFree(reinterpret_cast<void*>(b));
  pre.PreFree(reinterpret_cast<void*>(a));
  EXPECT_EQ(pre.top(), 0u);
  EXPECT_EQ(pre.planned_peak(), 192u);
  ASSERT_EQ(pre.InitAlloc(), 0);
  char* base = pre.arena_base();
  ASSERT_NE(base, nullptr);
  EXPECT_TRUE(Aligned(base, 64));

  for (int run = 0; run < 2; ++run) {
    pre.Reset();
    pre.BeginLayer(0);
    void* p1 = pre.Alloc(100);
    EXPECT_EQ(p1, base);
    EXPECT_EQ(pre.top(), 128u);
    void* p2 = pre.Alloc(10);
    EXPECT_EQ(p2, base + 128);
    static_cast<char*>(p2)[63] = 1;  // the slice is inside the arena
    // Giving back the first slice gives back the second too.
    pre.Free(p1);
    EXPECT_EQ(pre.top(), 0u);
    pre.Free(p2);
    EXPECT_EQ(pre.top(), 0u);
  }
}

TEST(PreAllocatorTest, UnbalancedPlanMakesNoArena) {
  PreAllocator pre;
  pre.BeginPlanning();
  const uint64_t a = pre.PreAlloc(100);
  pre.PreAlloc(10);
  pre.PreFree(reinterpret_cast<void*>(uint64_t{64}));
  (void)a;
  EXPECT_EQ(pre.InitAlloc(), -1);
  EXPECT_EQ(pre.arena_base(), nullptr);
  EXPECT_EQ(pre.Alloc(1), nullptr);
}

TEST(PreAllocatorTest, InitAllocFailsWhenArenaCannotBeMade) {
  PreAllocator pre;
  pre.BeginPlanning();
  pre.PreFree(reinterpret_cast<void*>(pre.PreAlloc(64)));
  {
    MallocFailer fail(0);
    EXPECT_NE(pre.InitAlloc(), 0);
  }
  EXPECT_EQ(pre.arena_base(), nullptr);
  pre.Reset();
  pre.BeginLayer(0);
  EXPECT_EQ(pre.Alloc(64), nullptr);
  // A later attempt with memory available succeeds.
  EXPECT_EQ(pre.InitAlloc(), 0);
  EXPECT_NE(pre.arena_base(), nullptr);
}

TEST(PreAllocatorTest, AllocStopsAtThePlannedPeak) {
  PreAllocator pre;
  pre.BeginPlanning();
  pre.BeginLayer(0);
  const uint64_t a = pre.PreAlloc(128);
  const uint64_t b = pre.PreAlloc(64);
  pre.PreFree(reinterpret_cast<void*>(b));
  pre.PreFree(reinterpret_cast<void*>(a));
  ASSERT_EQ(pre.InitAlloc(), 0);
  pre.Reset();
  pre.BeginLayer(0);
  ASSERT_NE(pre.Alloc(128), nullptr);
  // 128 more would end past the 192-byte arena.
  EXPECT_EQ(pre.Alloc(100), nullptr);
  EXPECT_EQ(pre.top(), 128u);
  // Sizes whose rounding or whose sum with the top wraps in 64 bits.
  EXPECT_EQ(pre.Alloc(kMax), nullptr);
  EXPECT_EQ(pre.Alloc(kMax - 63), nullptr);
  EXPECT_EQ(pre.Alloc(kMax - 127), nullptr);
  EXPECT_EQ(pre.top(), 128u);
  // What was planned still fits.
  EXPECT_EQ(pre.Alloc(64), pre.arena_base() + 128);
  EXPECT_EQ(pre.top(), 192u);
}

TEST(PreAllocatorTest, FreeOutsideTheArenaChangesNothing) {
  PreAllocator pre;
  pre.BeginPlanning();
  pre.PreFree(reinterpret_cast<void*>(pre.PreAlloc(256)));
  ASSERT_EQ(pre.InitAlloc(), 0);
  pre.Reset();
  pre.BeginLayer(0);
  char* p = static_cast<char*>(pre.Alloc(128));
  ASSERT_NE(p, nullptr);
  int outside = 0;
  pre.Free(&outside);
  pre.Free(nullptr);
  pre.Free(p + 257);  // more than peak bytes beyond base
  pre.Free(p - 1);
  EXPECT_EQ(pre.top(), 128u);
  pre.Free(p + 64);  // inside: rolls back to that offset
  EXPECT_EQ(pre.top(), 64u);
}

TEST(PreAllocatorTest, PeakOfEarlierPlansIsKept) {
  PreAllocator pre;
  pre.BeginPlanning();
  pre.PreFree(reinterpret_cast<void*>(pre.PreAlloc(500)));
  ASSERT_EQ(pre.InitAlloc(), 0);
  pre.BeginPlanning();
  pre.PreFree(reinterpret_cast<void*>(pre.PreAlloc(64)));
  ASSERT_EQ(pre.InitAlloc(), 0);  // replaces the arena (no leak)
  EXPECT_EQ(pre.planned_peak(), 512u);
  ASSERT_NE(pre.arena_base(), nullptr);
}

TEST(PreAllocatorTest, ATakeBeyondTheLayersPlanIsRefused) {
  // Layer 0 plans 64 bytes, layer 1 plans 256: the arena holds 256, so only
  // the per-layer record can notice layer 0 taking 128. Checked in every
  // build: the layer gets null and fails.
  PreAllocator pre;
  pre.BeginPlanning();
  pre.BeginLayer(0);
  pre.PreFree(reinterpret_cast<void*>(pre.PreAlloc(64)));
  pre.BeginLayer(1);
  pre.PreFree(reinterpret_cast<void*>(pre.PreAlloc(256)));
  ASSERT_EQ(pre.InitAlloc(), 0);
  pre.Reset();
  pre.BeginLayer(1);
  EXPECT_NE(pre.Alloc(256), nullptr);
  pre.Reset();
  pre.BeginLayer(0);
  EXPECT_EQ(pre.Alloc(128), nullptr);
  EXPECT_EQ(pre.top(), 0u);
  // A second block that layer 0 never planned.
  pre.Reset();
  pre.BeginLayer(0);
  EXPECT_NE(pre.Alloc(64), nullptr);
  EXPECT_EQ(pre.Alloc(64), nullptr);
  // A layer that planned nothing gets nothing; the same layer's next run
  // starts over from its first block.
  pre.Reset();
  pre.BeginLayer(2);
  EXPECT_EQ(pre.Alloc(1), nullptr);
  pre.Reset();
  pre.BeginLayer(0);
  EXPECT_NE(pre.Alloc(64), nullptr);
  // A new planning pass forgets the old record.
  pre.BeginPlanning();
  pre.BeginLayer(0);
  pre.PreFree(reinterpret_cast<void*>(pre.PreAlloc(192)));
  ASSERT_EQ(pre.InitAlloc(), 0);
  pre.Reset();
  pre.BeginLayer(1);
  EXPECT_EQ(pre.Alloc(64), nullptr);
  pre.BeginLayer(0);
  EXPECT_NE(pre.Alloc(192), nullptr);
}

// A run of one layer alone (no BeginLayer between runs, as a caller that
// drives a single layer does): Reset starts its takes again from its first
// planned block.
TEST(PreAllocatorTest, ResetRestartsTheCurrentLayersTakes) {
  PreAllocator pre;
  pre.BeginPlanning();
  pre.BeginLayer(0);
  pre.PreFree(reinterpret_cast<void*>(pre.PreAlloc(64)));
  ASSERT_EQ(pre.InitAlloc(), 0);
  pre.Reset();
  pre.BeginLayer(0);
  for (int run = 0; run < 3; ++run) {
    void* p = pre.Alloc(64);
    EXPECT_EQ(p, static_cast<void*>(pre.arena_base())) << "run " << run;
    pre.Free(p);
    pre.Reset();
  }
}

// --- ShareMemPool ----------------------------------------------------------

TEST(ShareMemPoolTest, SlicesAndBounds) {
  alignas(128) static float buffer[64];
  ShareMemPool<float> pool(buffer, 256);
  float* p = nullptr;
  ASSERT_TRUE(pool.Alloc(&p, 1));
  EXPECT_EQ(p, buffer);
  EXPECT_EQ(pool.used, 128u);
  float* q = reinterpret_cast<float*>(0x1);
  EXPECT_FALSE(pool.Alloc(&q, 129));
  EXPECT_EQ(pool.used, 128u);
  EXPECT_EQ(q, reinterpret_cast<float*>(0x1));
  // Requests whose rounding or sum with `used` would wrap in 64 bits.
  for (uint64_t bytes : {kMax, kMax - 127, kMax - 255, kMax - 128 * 3 + 1}) {
    EXPECT_FALSE(pool.Alloc(&q, bytes)) << bytes;
    EXPECT_EQ(pool.used, 128u) << bytes;
  }
  ASSERT_TRUE(pool.Alloc(&q, 128));
  EXPECT_EQ(q, buffer + 32);
  EXPECT_EQ(pool.used, 256u);
  EXPECT_FALSE(pool.Alloc(&q, 1));
}

TEST(ShareMemPoolTest, IntInstanceAndOverfullState) {
  alignas(128) static int buffer[32];
  ShareMemPool<int> pool(buffer, 128);
  int* p = nullptr;
  ASSERT_TRUE(pool.Alloc(&p, 100));
  EXPECT_EQ(p, buffer);
  pool.used = 1000;  // beyond capacity: nothing more fits
  EXPECT_FALSE(pool.Alloc(&p, 0));
}

// --- PrivateMemPool --------------------------------------------------------

TEST(PrivateMemPoolTest, AllocFreeAndSizes) {
  PrivateMemPool<float> pool;
  float* a = nullptr;
  float* b = nullptr;
  ASSERT_TRUE(pool.Alloc(&a, 100));
  ASSERT_TRUE(pool.Alloc(&b, 0));
  EXPECT_TRUE(Aligned(a, 128));
  EXPECT_TRUE(Aligned(b, 128));
  EXPECT_NE(a, b);
  uint64_t size = 7;
  EXPECT_TRUE(pool.GetSize(a, &size));
  EXPECT_EQ(size, 100u);
  EXPECT_TRUE(pool.GetSize(b, &size));
  EXPECT_EQ(size, 0u);
  float other[4];
  float* foreign = other;
  size = 7;
  EXPECT_FALSE(pool.GetSize(foreign, &size));
  EXPECT_EQ(size, 7u);
  EXPECT_FALSE(pool.Free(&foreign));
  EXPECT_EQ(foreign, other);
  float* a_copy = a;
  EXPECT_TRUE(pool.Free(&a));
  EXPECT_EQ(a, nullptr);
  EXPECT_FALSE(pool.Free(&a_copy));  // already given back
  EXPECT_EQ(pool.block_count(), 1u);
  pool.PrintStats();
  EXPECT_TRUE(pool.FreeAll());
  EXPECT_EQ(pool.block_count(), 0u);
  EXPECT_FALSE(pool.GetSize(b, &size));
  // Blocks left recorded are released by the destructor (leak checker).
  ASSERT_TRUE(pool.Alloc(&a, 64));
}

TEST(PrivateMemPoolTest, FailedAllocationLeavesPointer) {
  PrivateMemPool<int> pool;
  int sentinel = 0;
  int* p = &sentinel;
  {
    MallocFailer fail(0);
    EXPECT_FALSE(pool.Alloc(&p, 64));
  }
  EXPECT_EQ(p, &sentinel);
  EXPECT_EQ(pool.block_count(), 0u);
  PrivateMemPool<void> raw;
  void* v = nullptr;
  ASSERT_TRUE(raw.Alloc(&v, 16));
  EXPECT_TRUE(raw.Free(&v));
  EXPECT_EQ(v, nullptr);
}

}  // namespace
}  // namespace kivo

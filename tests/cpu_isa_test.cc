// Feature detection from CPUID, with fake processors for the leaf limits.
#include "kernels/cpu_isa.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace kivo {
namespace {

// A fake processor: every register of every leaf has all bits set, the two
// leaf limits come from the globals.
uint32_t max_standard = 0, max_extended = 0;
int leaf7_calls = 0;

void FakeCpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]) {
  EXPECT_EQ(subleaf, 0u);
  for (int i = 0; i < 4; ++i) regs[i] = 0xFFFFFFFFu;
  if (leaf == 0) regs[0] = max_standard;
  if (leaf == 0x80000000u) regs[0] = max_extended;
  if (leaf == 7) ++leaf7_calls;
}

CPU_ISA Detect(uint32_t standard, uint32_t extended) {
  max_standard = standard;
  max_extended = extended;
  leaf7_calls = 0;
  CPU_ISA isa;
  std::memset(&isa, 0, sizeof(isa));
  internal::FillCpuFlags(&isa, FakeCpuid);
  return isa;
}

TEST(CpuIsa, AllLeavesSetEveryFlag) {
  const CPU_ISA isa = Detect(7, 0x80000001u);
  const bool* flags = reinterpret_cast<const bool*>(&isa);
  for (size_t i = 0; i < sizeof(isa); ++i) EXPECT_TRUE(flags[i]) << "flag " << i;
}

// Each flag's CPUID source, in record order: a processor with only that bit
// set (and every leaf available) reports only that flag.
TEST(CpuIsa, EachFlagReadsItsOwnBit) {
  enum { kEbx = 1, kEcx = 2, kEdx = 3 };
  constexpr uint32_t kExt = 0x80000001u;
  struct Source {
    uint32_t leaf;
    int reg, bit;
  };
  static const Source kTable[32] = {
      {1, kEdx, 23},    {kExt, kEdx, 29}, {kExt, kEcx, 5}, {1, kEcx, 30},    {7, kEbx, 3},
      {7, kEbx, 8},     {7, kEbx, 19},    {7, kEcx, 0},    {1, kEdx, 25},    {1, kEdx, 26},
      {1, kEcx, 0},     {1, kEcx, 9},     {1, kEcx, 19},   {1, kEcx, 20},    {kExt, kEcx, 6},
      {1, kEcx, 25},    {7, kEbx, 29},    {1, kEcx, 28},   {kExt, kEcx, 11}, {1, kEcx, 12},
      {kExt, kEcx, 16}, {7, kEbx, 5},     {7, kEbx, 16},   {7, kEbx, 28},    {7, kEbx, 26},
      {7, kEbx, 27},    {7, kEbx, 31},    {7, kEbx, 30},   {7, kEbx, 17},    {7, kEbx, 21},
      {7, kEcx, 1},     {7, kEcx, 11}};
  static_assert(sizeof(CPU_ISA) == 32, "one byte per flag");
  static Source only;
  for (int f = 0; f < 32; ++f) {
    only = kTable[f];
    CPU_ISA isa;
    std::memset(&isa, 0, sizeof(isa));
    internal::FillCpuFlags(&isa, [](uint32_t leaf, uint32_t, uint32_t regs[4]) {
      for (int i = 0; i < 4; ++i) regs[i] = 0;
      if (leaf == 0) regs[0] = 7;
      if (leaf == 0x80000000u) regs[0] = 0x80000001u;
      if (leaf == only.leaf) regs[only.reg] |= 1u << only.bit;
    });
    const bool* flags = reinterpret_cast<const bool*>(&isa);
    for (int g = 0; g < 32; ++g)
      EXPECT_EQ(flags[g], g == f) << "only leaf 0x" << std::hex << only.leaf << std::dec << " reg "
                                  << only.reg << " bit " << only.bit << " set: flag " << g;
  }
}

TEST(CpuIsa, StandardLeafSixSkipsLeafSeven) {
  const CPU_ISA isa = Detect(6, 0x80000001u);
  EXPECT_EQ(leaf7_calls, 0);
  EXPECT_TRUE(isa.sse);
  EXPECT_TRUE(isa.avx);
  EXPECT_TRUE(isa.fma3);
  EXPECT_FALSE(isa.avx2);
  EXPECT_FALSE(isa.avx512f);
  EXPECT_FALSE(isa.bmi1);
  EXPECT_TRUE(isa.x64);
}

TEST(CpuIsa, StandardLeafZeroLeavesLeafOneAndSevenFlagsFalse) {
  const CPU_ISA isa = Detect(0, 0x80000001u);
  EXPECT_FALSE(isa.sse);
  EXPECT_FALSE(isa.mmx);
  EXPECT_FALSE(isa.avx2);
  EXPECT_TRUE(isa.sse4a);
}

TEST(CpuIsa, SignedStandardLimitAndExactExtendedLimit) {
  // A limit with the top bit set reads as negative: no leaf 1 or 7.
  CPU_ISA isa = Detect(0x80000007u, 0x80000000u);
  EXPECT_FALSE(isa.sse);
  EXPECT_FALSE(isa.x64);
  EXPECT_FALSE(isa.abm);
  EXPECT_FALSE(isa.sse4a);
  EXPECT_FALSE(isa.xop);
  EXPECT_FALSE(isa.fma4);
}

TEST(CpuIsa, OneRecordPerProcess) {
  CPU_ISA* first = get_cpu_isa();
  std::vector<CPU_ISA*> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&seen, i] { seen[i] = get_cpu_isa(); });
  for (auto& t : threads) t.join();
  for (CPU_ISA* p : seen) EXPECT_EQ(p, first);
  // The library is built for processors with AVX2 and FMA; this one has them.
  EXPECT_TRUE(first->avx2);
  EXPECT_TRUE(first->fma3);
  EXPECT_TRUE(first->sse);
}

TEST(CpuIsa, ForcedRecordIsReturnedUntilRestored) {
  CPU_ISA* real = get_cpu_isa();
  CPU_ISA fake;
  std::memset(&fake, 0, sizeof(fake));
  internal::ForceCpuIsa(&fake);
  EXPECT_EQ(get_cpu_isa(), &fake);
  internal::ForceCpuIsa(nullptr);
  EXPECT_EQ(get_cpu_isa(), real);
}

}  // namespace
}  // namespace kivo

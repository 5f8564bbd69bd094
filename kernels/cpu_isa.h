// Processor feature flags, read with CPUID once per process. The multiply
// and packing dispatchers pick their tier from this record on every call.
#pragma once

#include <cstdint>

namespace kivo {

struct CPU_ISA {
  bool mmx, x64, abm, rdrand, bmi1, bmi2, adx, prefetchwt1;
  bool sse, sse2, sse3, ssse3, sse41, sse42, sse4a, aes;
  bool sha, avx, xop, fma3, fma4, avx2, avx512f, avx512cd;
  bool avx512pf, avx512er, avx512vl, avx512bw, avx512dq, avx512ifma, avx512vbmi, avx512vnni;

  void update_flags();
};

// The process-wide record, filled on first use (safe under concurrent first
// calls) and only read afterwards.
CPU_ISA* get_cpu_isa();

namespace internal {
// CPUID(leaf, subleaf) -> eax, ebx, ecx, edx.
using CpuidFn = void (*)(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]);
// Fills the flags of `isa` from the given CPUID source (update_flags uses the
// processor's own).
__attribute__((visibility("hidden"))) void FillCpuFlags(CPU_ISA* isa, CpuidFn cpuid);
// Tests only: makes get_cpu_isa return `forced` (null restores the real
// record). Not exported.
__attribute__((visibility("hidden"))) void ForceCpuIsa(CPU_ISA* forced);
}  // namespace internal

}  // namespace kivo

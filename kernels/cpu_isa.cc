// CPUID-based feature detection.
#include "kernels/cpu_isa.h"

#include <cpuid.h>

#include <atomic>

namespace kivo {
namespace {

void RealCpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]) {
  __cpuid_count(leaf, subleaf, regs[0], regs[1], regs[2], regs[3]);
}

inline bool Bit(uint32_t reg, int bit) {
  return (reg >> bit) & 1u;
}

// Null means no override is active.
std::atomic<CPU_ISA*> forced_isa{nullptr};

}  // namespace

namespace internal {

// Flags are written only for leaves the source reports; the others keep their old value, so the
// caller should pass a zeroed record.
void FillCpuFlags(CPU_ISA* isa, CpuidFn cpuid) {
  uint32_t r[4];
  cpuid(0, 0, r);
  // Leaf 0 returns the highest basic leaf in eax. Held as signed, a value with the top bit set
  // turns negative and skips the basic leaves.
  const int32_t max_leaf = static_cast<int32_t>(r[0]);
  cpuid(0x80000000u, 0, r);
  // Extended leaf numbers have the top bit set, so this limit stays unsigned for the comparison
  // below.
  const uint32_t max_ext = r[0];

  if (max_leaf > 0) {
    cpuid(1, 0, r);
    // Copied out because the leaf 7 query reuses r.
    const uint32_t ecx = r[2], edx = r[3];
    isa->mmx = Bit(edx, 23);
    isa->sse = Bit(edx, 25);
    isa->sse2 = Bit(edx, 26);
    isa->rdrand = Bit(ecx, 30);
    isa->sse3 = Bit(ecx, 0);
    isa->ssse3 = Bit(ecx, 9);
    isa->sse41 = Bit(ecx, 19);
    isa->sse42 = Bit(ecx, 20);
    isa->aes = Bit(ecx, 25);
    isa->avx = Bit(ecx, 28);
    isa->fma3 = Bit(ecx, 12);
    // Leaf 7 is queried only when the reported maximum is at least 7; otherwise its flags stay
    // untouched.
    if (max_leaf > 6) {
      cpuid(7, 0, r);
      const uint32_t ebx = r[1], ecx7 = r[2];
      isa->bmi1 = Bit(ebx, 3);
      isa->bmi2 = Bit(ebx, 8);
      isa->adx = Bit(ebx, 19);
      isa->prefetchwt1 = Bit(ecx7, 0);
      isa->sha = Bit(ebx, 29);
      isa->avx2 = Bit(ebx, 5);
      isa->avx512f = Bit(ebx, 16);
      isa->avx512cd = Bit(ebx, 28);
      isa->avx512pf = Bit(ebx, 26);
      isa->avx512er = Bit(ebx, 27);
      isa->avx512vl = Bit(ebx, 31);
      isa->avx512bw = Bit(ebx, 30);
      isa->avx512dq = Bit(ebx, 17);
      isa->avx512ifma = Bit(ebx, 21);
      isa->avx512vbmi = Bit(ecx7, 1);
      isa->avx512vnni = Bit(ecx7, 11);
    }
  }
  if (max_ext > 0x80000000u) {
    cpuid(0x80000001u, 0, r);
    const uint32_t ecx = r[2], edx = r[3];
    isa->x64 = Bit(edx, 29);
    isa->abm = Bit(ecx, 5);
    isa->sse4a = Bit(ecx, 6);
    isa->xop = Bit(ecx, 11);
    isa->fma4 = Bit(ecx, 16);
  }
}

// Only the pointer is stored, so the record must outlive its use. The release store pairs with the
// acquire load in get_cpu_isa, making fields filled in beforehand visible to the reading thread.
void ForceCpuIsa(CPU_ISA* forced) {
  forced_isa.store(forced, std::memory_order_release);
}

}  // namespace internal

void CPU_ISA::update_flags() {
  internal::FillCpuFlags(this, RealCpuid);
}

CPU_ISA* get_cpu_isa() {
  // Checked on every call ahead of the cached record, so an override also works after the real
  // flags were read, and clearing it brings back that same record.
  if (CPU_ISA* forced = forced_isa.load(std::memory_order_acquire)) return forced;
  // A function-local static: one fill, safe under concurrent first calls.
  static CPU_ISA cpu_isa = [] {
    // Zeroed first because FillCpuFlags leaves flags of unreported leaves alone.
    CPU_ISA isa{};
    isa.update_flags();
    return isa;
  }();
  return &cpu_isa;
}

}  // namespace kivo

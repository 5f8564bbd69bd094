// Column-panel packers for the right operand and the packed-size queries.
#include "kernels/pack_b.h"

#include <algorithm>
#include <cstring>

#include "kernels/cpu_isa.h"

namespace kivo {
namespace {

// Rearranges B into fixed-width column panels, zero-filling the last one to full width. PrepackB
// and PrepackBU8S8 choose the layout from the CPU flags and hand over to PackPanels or
// PackGrouped. The size queries test the same flags in the same order, so size and layout agree
// only while the flags stay the same between the two calls.
int64_t NonNegative(int v) {
  return std::max(v, 0);
}
// Rounds up for a >= 0 and b > 0: CeilDiv(17, 16) = 32 / 16 = 2, and a = 0 gives 0.
int64_t CeilDiv(int64_t a, int64_t b) {
  return (a + b - 1) / b;
}

// Panel layout with any panel width; the 8-column form is the sse tier's.
// Rows are taken a few at a time: each panel receives a contiguous run of
// rows while the reads stay within a few rows of B (measured best on Zen 3).
constexpr int kRowBlock = 4;

template <typename T, int NB>
void PackPanels(int K, int N, const T* B, int ldb, T* out) {
  if (K <= 0 || N <= 0) return;
  const int64_t full = N / NB, tail = N % NB;
  const int64_t panel = int64_t{K} * NB;
  for (int64_t k0 = 0; k0 < K; k0 += kRowBlock) {
    const int64_t k1 = std::min<int64_t>(K, k0 + kRowBlock);
    for (int64_t p = 0; p < full; ++p) {
      // Every panel is revisited once per row block, so the write position is rebuilt from p and
      // k0: with K = 10, NB = 16, panel 1 at k0 = 4 resumes at 160 + 64 = 224.
      T* dst = out + p * panel + k0 * NB;
      for (int64_t k = k0; k < k1; ++k, dst += NB)
        std::memcpy(dst, B + k * ldb + p * NB, sizeof(T) * NB);
    }
    if (tail) {
      T* dst = out + full * panel + k0 * NB;
      for (int64_t k = k0; k < k1; ++k, dst += NB) {
        std::memcpy(dst, B + k * ldb + full * NB, sizeof(T) * tail);
        // For N = 20 and NB = 16, each row of the last panel holds columns 16 to 19, then 12
        // zeros.
        std::memset(dst + tail, 0, sizeof(T) * (NB - tail));
      }
    }
  }
}

// Groups of G consecutive k per column.
template <int NB, int G>
void PackGrouped(int K, int N, const signed char* B, int ldb, signed char* out) {
  if (K <= 0 || N <= 0) return;
  const int64_t kg = CeilDiv(K, G), panels = CeilDiv(N, NB);
  for (int64_t p = 0; p < panels; ++p) {
    for (int64_t g = 0; g < kg; ++g) {
      signed char* dst = out + (p * kg + g) * NB * G;
      for (int64_t c = 0; c < NB; ++c) {
        const int64_t j = p * NB + c;
        for (int64_t t = 0; t < G; ++t) {
          const int64_t k = g * G + t;
          // The bounds test comes before the read, so B is not touched past its edges. With K = 6
          // and G = 4, group 1 holds k = 4 and 5, then two zeros.
          dst[c * G + t] = (k < K && j < N) ? B[k * ldb + j] : 0;
        }
      }
    }
  }
}

}  // namespace

template <typename T, int NB, int G>
void PackB(int K, int N, const T* B, int ldb, T* out) {
  if constexpr (G == 1) {
    PackPanels<T, NB>(K, N, B, ldb, out);
  } else {
    static_assert(sizeof(T) == 1, "grouped packing is for int8 elements");
    PackGrouped<NB, G>(K, N, reinterpret_cast<const signed char*>(B), ldb,
                       reinterpret_cast<signed char*>(out));
  }
}

template <typename T>
void PrepackB(int /*M*/, int K, int N, const T* B, int ldb, T* out) {
  const CPU_ISA* isa = get_cpu_isa();
  // avx2 is tested first, so a CPU with both flags gets 16-column panels, as GetPackBSize assumes.
  if (isa->avx2) {
    PackB<T, 16>(K, N, B, ldb, out);
  } else if (isa->sse) {
    PackPanels<T, 8>(K, N, B, ldb, out);
  }
}

void PrepackBU8S8(int /*M*/, int K, int N, const signed char* B, int ldb, signed char* out) {
  if (get_cpu_isa()->avx2) PackB<signed char, 16, 4>(K, N, B, ldb, out);
}

int64_t GetPackBSize(int /*M*/, int N, int K) {
  const CPU_ISA* isa = get_cpu_isa();
  const int64_t n = NonNegative(N), k = NonNegative(K);
  if (isa->avx2) return 16 * CeilDiv(n, 16) * k + 16;
  if (isa->sse) return 8 * CeilDiv(n, 8) * k + 16;
  return 0;
}

int64_t GetPackBSizeU8S8(int /*M*/, int N, int K) {
  if (!get_cpu_isa()->avx2) return 0;
  // 64 is 16 columns times 4 bytes per group: K = 6, N = 20 gives 64 * 2 * 2 + 16 = 272.
  return 64 * CeilDiv(NonNegative(K), 4) * CeilDiv(NonNegative(N), 16) + 16;
}

// The template bodies are visible only here, so callers elsewhere link against these instances; a
// new combination needs a line here and a matching extern declaration in the header.
template void PackB<float, 16>(int, int, const float*, int, float*);
template void PackB<float, 32>(int, int, const float*, int, float*);
template void PackB<unsigned short, 16>(int, int, const unsigned short*, int, unsigned short*);
template void PackB<unsigned short, 32>(int, int, const unsigned short*, int, unsigned short*);
template void PackB<signed char, 16>(int, int, const signed char*, int, signed char*);
template void PackB<signed char, 32>(int, int, const signed char*, int, signed char*);
template void PackB<signed char, 16, 4>(int, int, const signed char*, int, signed char*);
template void PackB<signed char, 32, 4>(int, int, const signed char*, int, signed char*);

template void PrepackB<float>(int, int, int, const float*, int, float*);
template void PrepackB<unsigned short>(int, int, int, const unsigned short*, int, unsigned short*);
template void PrepackB<signed char>(int, int, int, const signed char*, int, signed char*);

}  // namespace kivo

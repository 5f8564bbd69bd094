// A host program built against the installed library: a model through the
// public class, and one exported matrix-vector kernel and lane printer
// (the printers take 256-bit vectors, so this file builds with AVX).
#include <immintrin.h>
#include <kernels/bgemv.h>
#include <kernels/common.h>
#include <runtime/cnnforward.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

int main() {
  kivo::CNNForward model(1, 4);
  if (!model.LoadModelStructureBuf("0 x in(x) out(x) data input(3)\n"
                                   "1 p in(x:0:2) out(end) softmax\n"))
    return 1;
  if (!model.SetModelWeights(nullptr, nullptr)) return 2;
  std::vector<std::vector<float>> in{{1, 2, 3}}, out;
  std::string err;
  if (!model.Predict(in, {"x"}, {"p"}, out, 1, &err)) return 3;
  if (out.size() != 1 || out[0].size() != 3) return 4;
  // softmax(1, 2, 3) = (0.0900, 0.2447, 0.6652)
  const float want[3] = {0.0900306f, 0.2447285f, 0.6652410f};
  for (int i = 0; i < 3; ++i)
    if (std::fabs(out[0][i] - want[i]) > 1e-6f) return 5;

  // y = W x with bfloat16 weights: row n of W holds n + 1 (exact in
  // bfloat16) in each of its K = 3 columns, x = (1, 2, 3): y[n] = 6 (n + 1).
  const int K = 3, N = 9;
  std::vector<unsigned short> w, packed(K * N);
  for (int n = 0; n < N; ++n)
    for (int k = 0; k < K; ++k) {
      const float v = float(n + 1);
      unsigned int bits;
      std::memcpy(&bits, &v, 4);
      w.push_back(static_cast<unsigned short>(bits >> 16));
    }
  kivo::gemv_pack8_naive(K, N, w.data(), packed.data());
  float x[K] = {1, 2, 3}, y[N];
  kivo::prepack_bgemv(K, N, x, packed.data(), y, 0);
  for (int n = 0; n < N; ++n)
    if (y[n] != 6.0f * (n + 1)) return 6;
  kivo::print256_8f(_mm256_loadu_ps(y));
  std::printf("\n");
  return 0;
}

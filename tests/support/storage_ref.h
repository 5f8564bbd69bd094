// Test support for the fully connected, LSTM and GRU layers: weights blocks
// of every storage kind built byte by byte, a plain reference of each kind's
// multiply in the operation order that its kernels fix, and the record keys
// and step rows the layers share.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace kivo_test {

// Codes of the "quant" key, and the value that selects each.
enum Kind { kF32 = 0, kBF16 = 1, kF16 = 2, kI8W = 3, kI8 = 4 };
const char* KindName(int kind);  // "" for float32
// The record keys of a kind and a share_layer count: " quant(...)" unless
// float32, then " share_layer(S)" unless S is 0.
std::string StorageKeys(int kind, int share);

// One N x K weight matrix as a layer holds it: stored elements in [N][K]
// order (float values, bfloat16 patterns or int8 codes kept as float),
// bias, and the int8 header.
struct Matrix {
  int kind = kF32;
  int N = 0, K = 0;
  std::vector<float> nk;  // element (n, k) at n*K + k: its exact value
  std::vector<uint16_t> bf16;
  std::vector<int8_t> i8;
  std::vector<float> bias;
  float act_scale = 0.05f, act_min = -2.0f, w_scale = 0.01f;

  // Random elements of the kind; int8 codes include -128 and 127.
  static Matrix Random(int kind, int N, int K, std::mt19937& rng, float scale = 1.0f);
  // The weight of (n, k) as the multiply sees it (before any scale).
  float W(int n, int k) const { return nk[static_cast<size_t>(n) * K + k]; }
};

// The weights block of `m` as float32 slots: [N][K] when kn is false, else
// [K][N]; `wide_int8w` sizes an "int8w" matrix as float32 (recurrent
// layers); bias appended when with_bias.
std::vector<float> Block(const Matrix& m, bool kn, bool with_bias, bool wide_int8w = false);

// C (M x N) = A (M x K) x m by the kind's kernel arithmetic on the running
// tier (avx2 when `avx2`, else sse): float32 one fma chain per element;
// bfloat16 with the split partial sums of the 1- and 2-row avx2 kernels;
// int8w chain then scale; int8 through quant_uint8 on the whole buffer and
// the pairwise saturated integer sums, dequantised. Bias not added.
std::vector<float> RefMultiply(const Matrix& m, int M, const std::vector<float>& A, bool avx2);

// The rows a recurrent step multiplies: for each of B sequences, [x_t, h]
// (I + H values), from x (B x T x I) at step t and h (B x H).
std::vector<float> StepRows(const std::vector<float>& x, const std::vector<float>& h, int B, int T,
                            int I, int H, int t);

}  // namespace kivo_test

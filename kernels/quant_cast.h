// Affine uint8 quantisation of activations and int32-to-float dequantisation,
// the two ends of the uint8-by-int8 multiply.
#pragma once

namespace kivo {

// q[i] = code of x[i] with x ~ min + q * scale. The first 16*floor(n/16)
// elements use fma(x, 1/scale, -min/scale) rounded half to even; the tail
// uses (x - min) * (1/scale) rounded half away from zero, so an element's
// code depends on which part it falls in. NaN gives 0.
void quant_uint8(const float* x, unsigned char* q, int n, float scale, float min);

// out[i] = (float)in[i] * scale; in and out may be the same array. out needs
// no particular alignment.
void dequant_int32(const int* in, float* out, int n, float scale);

}  // namespace kivo

// Scalar conversions between float32 and IEEE 754 binary16 patterns.
#pragma once

namespace kivo {

// Truncates the mantissa; float subnormals and results below the half normal
// range become signed zero; NaN becomes 0x7E00 with the sign.
unsigned short float32_to_float16(float f);

// Exact for every pattern (NaN payloads kept, subnormals normalised).
float float16_to_float32(unsigned short h);

}  // namespace kivo

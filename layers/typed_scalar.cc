// Typed scalars: float32 -> element of the fill, pad and one-hot types.
#include "layers/typed_scalar.h"

#include <cmath>
#include <cstring>

#include "kernels/fp16.h"

namespace kivo {
namespace {

// Truncation toward zero; NaN and out-of-range values give the value with
// only the sign bit set, as the processor's conversion does.
int32_t TruncateToInt32(float v) {
  if (!(v >= -2147483648.0f && v < 2147483648.0f)) return INT32_MIN;
  return static_cast<int32_t>(v);
}

int64_t TruncateToInt64(float v) {
  if (!(v >= -9223372036854775808.0f && v < 9223372036854775808.0f)) return INT64_MIN;
  return static_cast<int64_t>(v);
}

}  // namespace

bool ParseDataTypeName(const std::string& name, DataType* dtype) {
  const DLDataTypeInfo* info = DLDataTypeInfo::From(name.empty() ? std::string("float32") : name);
  if (!info) return false;
  *dtype = info->dtype;
  return true;
}

bool MakeTypedScalar(float v, DataType dtype, Tensor& out) {
  if (!out.Create(MakeShape({1}), dtype, nullptr)) return false;
  void* p = out.data;
  switch (dtype) {
    case kDataTypeFloat32:
      std::memcpy(p, &v, 4);
      return true;
    case kDataTypeFloat16: {
      const uint16_t h = float32_to_float16(v);
      std::memcpy(p, &h, 2);
      return true;
    }
    case kDataTypeBFloat16: {
      const uint16_t h = FloatToBFloat16(v);
      std::memcpy(p, &h, 2);
      return true;
    }
    case kDataTypeInt8:
    case kDataTypeUInt8: {
      const uint8_t b = static_cast<uint8_t>(static_cast<uint32_t>(TruncateToInt32(v)) & 0xFFu);
      std::memcpy(p, &b, 1);
      return true;
    }
    case kDataTypeInt32: {
      const int32_t i = TruncateToInt32(v);
      std::memcpy(p, &i, 4);
      return true;
    }
    case kDataTypeUInt32: {
      const uint32_t u = static_cast<uint32_t>(static_cast<uint64_t>(TruncateToInt64(v)));
      std::memcpy(p, &u, 4);
      return true;
    }
    default:
      return false;
  }
}

}  // namespace kivo

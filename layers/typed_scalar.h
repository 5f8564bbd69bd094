// A float from the description turned into one element of another type.
#pragma once

#include "runtime/tensor.h"

namespace kivo {

// Creates `out` as a one-element [1] tensor of `dtype` (own aligned block)
// holding v converted by the typed-scalar rule. The tensor is created before
// the type is tested; false for a type without a rule (float64, int16,
// uint16, unknown) or an unregistered one.
bool MakeTypedScalar(float v, DataType dtype, Tensor& out);

// Looks a "dtype"-style name up ("float32" when empty); false when the name
// is not a registered type.
bool ParseDataTypeName(const std::string& name, DataType* dtype);

}  // namespace kivo

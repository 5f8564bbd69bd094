// The activation table: eleven functions of one signature, chosen by name.
// The activation layer applies them to each batch item; the convolution,
// fully connected and matrix-multiply layers fuse one into their output
// through ParseFusedActivation / ApplyFusedActivation below.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/tensor.h"

namespace kivo {

class ConfigParser;

enum ACTIVATION_TYPE : int32_t {
  ACTIVATION_NONE = 0,  // "none" or ""
  ACTIVATION_RELU = 1,
  ACTIVATION_ELU = 2,
  ACTIVATION_GELU = 3,
  ACTIVATION_SOFTMAX = 4,
  ACTIVATION_LOG_SOFTMAX = 5,
  ACTIVATION_TANH = 6,
  ACTIVATION_SIGMOID = 7,
  ACTIVATION_LEAKY_RELU = 8,
  ACTIVATION_CLIP_VALUE = 9,
  ACTIVATION_ABS = 10,
  ACTIVATION_SPARSEMAX = 11,
  ACTIVATION_INVALID = 12,  // any other name
};

// Parameters of one call. `shape` is the shape that one call covers:
//  - element-wise entries: the product of its dims after a leading -1
//    (1 when none remain);
//  - "softmax", "log_softmax": rows of the last dim, the row count being the
//    product of all other dims (a leading -1 included, so [-1, L] is no row);
//  - "sparsemax": one vector of length dims[0].
struct ActivationParam {
  float alpha = 0.0f;  // LeakyRelu slope, ClipValue lower bound
  float beta = 0.0f;   // ClipValue upper bound
  ShapeType shape = {};
};

// in and out may be one array. n is read only when p is null (then it is
// the element count, the one softmax row or the sparsemax length; LeakyRelu
// and ClipValue use alpha = beta = 0). Counts and rows fit in int32. The
// result is true, except for the softmax entries and sparsemax given a
// record of rank 0, which have no row to work on.
using ActivationFunc = bool (*)(float* in, float* out, uint64_t n, ActivationParam* p);

// Exact, case-sensitive: "none" and "" give ACTIVATION_NONE, an unknown
// name ACTIVATION_INVALID.
ACTIVATION_TYPE GetActivationType(const std::string& name);
// The function of codes 1 to 11 and true; null and false otherwise.
bool SetActivationFunction(ActivationFunc& fn, ACTIVATION_TYPE type);
// Both steps at once: null for "none", "" and unknown names.
ActivationFunc GetActivationFunction(const std::string& name);

bool Relu(float* in, float* out, uint64_t n, ActivationParam* p);
bool Elu(float* in, float* out, uint64_t n, ActivationParam* p);  // alpha is not used
bool Gelu(float* in, float* out, uint64_t n, ActivationParam* p);
bool Softmax(float* in, float* out, uint64_t n, ActivationParam* p);
bool LogSoftmax(float* in, float* out, uint64_t n, ActivationParam* p);
bool Tanh(float* in, float* out, uint64_t n, ActivationParam* p);
bool Sigmoid(float* in, float* out, uint64_t n, ActivationParam* p);
bool LeakyRelu(float* in, float* out, uint64_t n, ActivationParam* p);
bool ClipValue(float* in, float* out, uint64_t n, ActivationParam* p);  // max(min(x, beta), alpha)
bool Abs(float* in, float* out, uint64_t n, ActivationParam* p);
bool Sparsemax(float* in, float* out, uint64_t n, ActivationParam* p);

// Fused activation of a layer with an "activation" key: type and function
// from its value (absent, "none" and unknown names leave fn null, which is
// no error), alpha from "alpha", beta 0. The shape of one output unit is
// the layer's to set.
void ParseFusedActivation(ConfigParser& record, ACTIVATION_TYPE& type, ActivationFunc& fn,
                          ActivationParam& param);
// Runs fn in place once per output unit (`units` runs of `unit_size`
// floats from `data`), with the record `param`. Nothing when fn is null.
void ApplyFusedActivation(ActivationFunc fn, ActivationParam* param, float* data, int64_t units,
                          int64_t unit_size);

}  // namespace kivo

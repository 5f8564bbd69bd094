// The activation table: name lookup and the eleven table functions. Six wrap
// the vectorised kernels; Elu, ClipValue, Abs, LogSoftmax and Sparsemax are
// scalar loops.
#include "layers/activation_table.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

#include "kernels/activation.h"
#include "runtime/common.h"
#include "runtime/config_parser.h"

namespace kivo {
namespace {

uint64_t Rank(const ActivationParam* p) {
  return std::min<uint64_t>(p->shape.ndim, static_cast<uint64_t>(kMaxRank));
}

// Element count of the element-wise entries. A count that is negative or
// beyond int32 (a malformed record) writes nothing.
uint64_t ElementCount(uint64_t n, const ActivationParam* p) {
  if (p == nullptr) return n;
  const uint64_t rank = Rank(p);
  const uint64_t first = (rank > 0 && p->shape.dims[0] == -1) ? 1 : 0;
  const int64_t count = SizeProduct32(p->shape.dims + first, rank - first);
  return count < 0 ? 0 : static_cast<uint64_t>(count);
}

// Rows of the softmax entries: R rows of L. False for a record of rank 0.
bool SoftmaxRows(uint64_t n, const ActivationParam* p, int64_t& rows, int64_t& len) {
  if (p == nullptr) {
    rows = 1;
    len = static_cast<int64_t>(std::min<uint64_t>(n, INT32_MAX));
    return true;
  }
  const uint64_t rank = Rank(p);
  if (rank == 0) return false;
  len = p->shape.dims[rank - 1];
  rows = SizeProduct32(p->shape.dims, rank - 1);
  if (rows < 1) rows = 0;
  return true;
}

// The kernels take an int count; a count beyond int32 goes through in
// pieces that are multiples of 8, so the body/tail split is unchanged.
template <typename Kernel>
void ElementWise(float* in, float* out, uint64_t count, Kernel kernel) {
  constexpr uint64_t kPiece = uint64_t{1} << 30;
  for (uint64_t i = 0; i < count; i += kPiece)
    kernel(in + i, out + i, static_cast<int>(std::min(kPiece, count - i)));
}

// Descending, NaN last: a strict weak order even when NaN is present.
bool GreaterNaNLast(float a, float b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a > b;
}

}  // namespace

ACTIVATION_TYPE GetActivationType(const std::string& name) {
  static const struct {
    const char* name;
    ACTIVATION_TYPE type;
  } kNames[] = {
      {"none", ACTIVATION_NONE},
      {"", ACTIVATION_NONE},
      {"relu", ACTIVATION_RELU},
      {"elu", ACTIVATION_ELU},
      {"gelu", ACTIVATION_GELU},
      {"softmax", ACTIVATION_SOFTMAX},
      {"log_softmax", ACTIVATION_LOG_SOFTMAX},
      {"tanh", ACTIVATION_TANH},
      {"sigmoid", ACTIVATION_SIGMOID},
      {"leaky_relu", ACTIVATION_LEAKY_RELU},
      {"clip_value", ACTIVATION_CLIP_VALUE},
      {"abs", ACTIVATION_ABS},
      {"sparsemax", ACTIVATION_SPARSEMAX},
  };
  for (const auto& entry : kNames)
    if (name == entry.name) return entry.type;
  return ACTIVATION_INVALID;
}

bool SetActivationFunction(ActivationFunc& fn, ACTIVATION_TYPE type) {
  switch (type) {
    case ACTIVATION_RELU:
      fn = Relu;
      return true;
    case ACTIVATION_ELU:
      fn = Elu;
      return true;
    case ACTIVATION_GELU:
      fn = Gelu;
      return true;
    case ACTIVATION_SOFTMAX:
      fn = Softmax;
      return true;
    case ACTIVATION_LOG_SOFTMAX:
      fn = LogSoftmax;
      return true;
    case ACTIVATION_TANH:
      fn = Tanh;
      return true;
    case ACTIVATION_SIGMOID:
      fn = Sigmoid;
      return true;
    case ACTIVATION_LEAKY_RELU:
      fn = LeakyRelu;
      return true;
    case ACTIVATION_CLIP_VALUE:
      fn = ClipValue;
      return true;
    case ACTIVATION_ABS:
      fn = Abs;
      return true;
    case ACTIVATION_SPARSEMAX:
      fn = Sparsemax;
      return true;
    default:
      fn = nullptr;
      return false;
  }
}

ActivationFunc GetActivationFunction(const std::string& name) {
  ActivationFunc fn = nullptr;
  SetActivationFunction(fn, GetActivationType(name));
  return fn;
}

bool Relu(float* in, float* out, uint64_t n, ActivationParam* p) {
  ElementWise(in, out, ElementCount(n, p), [](float* i, float* o, int c) { Relu(i, o, c); });
  return true;
}

bool Gelu(float* in, float* out, uint64_t n, ActivationParam* p) {
  ElementWise(in, out, ElementCount(n, p), [](float* i, float* o, int c) { Gelu(i, o, c); });
  return true;
}

bool Tanh(float* in, float* out, uint64_t n, ActivationParam* p) {
  ElementWise(in, out, ElementCount(n, p), [](float* i, float* o, int c) { Tanh(i, o, c); });
  return true;
}

bool Sigmoid(float* in, float* out, uint64_t n, ActivationParam* p) {
  ElementWise(in, out, ElementCount(n, p), [](float* i, float* o, int c) { Sigmoid(i, o, c); });
  return true;
}

bool LeakyRelu(float* in, float* out, uint64_t n, ActivationParam* p) {
  const float slope = p ? p->alpha : 0.0f;
  ElementWise(in, out, ElementCount(n, p),
              [slope](float* i, float* o, int c) { LeakyRelu(i, o, c, slope); });
  return true;
}

bool Elu(float* in, float* out, uint64_t n, ActivationParam* p) {
  const uint64_t count = ElementCount(n, p);
  for (uint64_t i = 0; i < count; ++i) out[i] = in[i] > 0.0f ? in[i] : expf(in[i]) - 1.0f;
  return true;
}

// The upper bound first: with alpha > beta every element becomes alpha.
bool ClipValue(float* in, float* out, uint64_t n, ActivationParam* p) {
  const float lo = p ? p->alpha : 0.0f;
  const float hi = p ? p->beta : 0.0f;
  const uint64_t count = ElementCount(n, p);
  for (uint64_t i = 0; i < count; ++i) out[i] = std::max(std::min(in[i], hi), lo);
  return true;
}

bool Abs(float* in, float* out, uint64_t n, ActivationParam* p) {
  const uint64_t count = ElementCount(n, p);
  for (uint64_t i = 0; i < count; ++i) out[i] = std::fabs(in[i]);
  return true;
}

bool Softmax(float* in, float* out, uint64_t n, ActivationParam* p) {
  int64_t rows = 0, len = 0;
  if (!SoftmaxRows(n, p, rows, len)) return false;
  for (int64_t r = 0; r < rows; ++r) Softmax(in + r * len, out + r * len, static_cast<int>(len));
  return true;
}

bool LogSoftmax(float* in, float* out, uint64_t n, ActivationParam* p) {
  int64_t rows = 0, len = 0;
  if (!SoftmaxRows(n, p, rows, len)) return false;
  if (len <= 0) return true;
  for (int64_t r = 0; r < rows; ++r) {
    const float* x = in + r * len;
    float* y = out + r * len;
    float m = -FLT_MAX;
    for (int64_t i = 0; i < len; ++i) m = std::max(m, x[i]);
    float s = 0.0f;
    for (int64_t i = 0; i < len; ++i) {
      y[i] = x[i] - m;
      s += expf(y[i]);
    }
    const float log_s = logf(s);
    for (int64_t i = 0; i < len; ++i) y[i] = y[i] - log_s;
  }
  return true;
}

// Euclidean projection onto the probability simplex of one vector.
bool Sparsemax(float* in, float* out, uint64_t n, ActivationParam* p) {
  int64_t k_len = 0;
  if (p == nullptr) {
    k_len = static_cast<int64_t>(std::min<uint64_t>(n, INT32_MAX));
  } else {
    if (Rank(p) == 0) return false;
    k_len = p->shape.dims[0];
  }
  if (k_len <= 0) return true;

  std::vector<float> z(in, in + k_len);
  std::sort(z.begin(), z.end(), GreaterNaNLast);
  float cum = 0.0f, cumsel = 0.0f;
  int64_t kmax = 0;
  for (int64_t k = 1; k <= k_len; ++k) {
    cum = cum + z[k - 1];
    const float t = std::fma(static_cast<float>(k), z[k - 1], 1.0f);
    if (t > cum) {
      kmax = k;
      cumsel = cum;
    }
  }
  // The largest element always belongs to the support, but when 1 + z0
  // rounds to z0 (|z0| from about 1e8) the test above misses it and
  // (cumsel - 1) / 0 would make every output +inf. Then tau = z0 - 1, which
  // is not representable either, so each output is formed as (x - z0) + 1.
  if (kmax == 0) {
    for (int64_t i = 0; i < k_len; ++i) {
      const float d = (in[i] - z[0]) + 1.0f;
      out[i] = d > 0.0f ? d : 0.0f;
    }
    return true;
  }
  const float tau = (cumsel - 1.0f) / static_cast<float>(kmax);
  for (int64_t i = 0; i < k_len; ++i) {
    const float d = in[i] - tau;
    out[i] = d > 0.0f ? d : 0.0f;
  }
  return true;
}

void ParseFusedActivation(ConfigParser& record, ACTIVATION_TYPE& type, ActivationFunc& fn,
                          ActivationParam& param) {
  type = GetActivationType(record.get_activation());
  SetActivationFunction(fn, type);
  param.alpha = record.get_alpha();
  param.beta = 0.0f;
}

void ApplyFusedActivation(ActivationFunc fn, ActivationParam* param, float* data, int64_t units,
                          int64_t unit_size) {
  if (fn == nullptr) return;
  for (int64_t u = 0; u < units; ++u) fn(data + u * unit_size, data + u * unit_size, 0, param);
}

}  // namespace kivo

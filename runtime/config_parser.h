// One record of a model description, in the blank-separated text syntax or
// the one-line JSON-like syntax, with typed accessors per known key.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kivo {

// The 55 known keys, in table order, with the accessor kind of each.
#define KIVO_CONFIG_KEYS(X)                                                       \
  X(id, Int) X(name, String) X(LAYER_TYPE_E, String) X(in, String) X(out, String) \
  X(weight, String) X(input, IntList) X(output, IntList) X(kernel, IntList)       \
  X(stride, IntList) X(padding, IntList) X(bias, Bool) X(group, Int)              \
  X(activation, String) X(shuffle, Int) X(sparse, Int) X(pooling_type, String)    \
  X(quant, String) X(subtype, String) X(share_layer, Int) X(ln, Bool)             \
  X(dim_qkv, IntList) X(forget_bias, Float) X(time_step, Int) X(coeff, FloatList) \
  X(const, FloatList) X(add_min, Bool) X(type, String) X(num_heads, Int)          \
  X(length, Int) X(const_e, Float) X(offset, String) X(constant, Float)           \
  X(alpha, Float) X(beta, Float) X(action_capacity, IntList) X(axes, IntList)     \
  X(prob, Float) X(channels, Int) X(channel_shared, Bool) X(global, Bool)         \
  X(begin, IntList) X(end, IntList) X(use_const, Bool) X(is_transpose, IntList)   \
  X(axis, Int) X(logic_input, Bool) X(dense, Int) X(shape_x, IntList)             \
  X(shape_y, IntList) X(splits, IntList) X(weight_dtype, String) X(dtype, String) \
  X(batch_dims, Int) X(reduce_batch, Int)

struct NodeInfo {
  std::string name;
  std::pair<uint64_t, uint64_t> range;  // first and last element index
};

class ConfigParser {
 public:
  using Int = int;
  using Float = float;
  using String = std::string;
  using IntList = std::vector<int>;
  using FloatList = std::vector<float>;
  using Bool = bool;

  ConfigParser();

  bool Parse(const std::string& text);
  bool CheckKey();
  static bool ParseNodeInfo(const std::string& text, std::vector<NodeInfo>& out);
  bool SetValue(const std::string& key, const std::string& value);
  bool ParseBoolData(std::string key);
  std::vector<uint64_t> ParseVecData(const std::string& key, const std::string& delims);

#define KIVO_DECLARE_ACCESSOR(key, kind) kind get_##key();
  KIVO_CONFIG_KEYS(KIVO_DECLARE_ACCESSOR)
#undef KIVO_DECLARE_ACCESSOR

  // Whether the record holds the key (with any value); never inserts.
  bool Has(const std::string& key) const { return kv.count(key) != 0; }
  const std::map<std::string, std::string>& values() const { return kv; }
  static const std::vector<std::string>& KnownKeys();

 private:
  bool ParseText();
  bool ParseJson();
  const std::string& Lookup(const std::string& key);

  std::string line;
  std::map<std::string, std::string> kv;
  const std::vector<std::string>& known_keys;
  std::vector<std::string> required_keys;
};

}  // namespace kivo

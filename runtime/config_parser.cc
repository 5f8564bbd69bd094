// Reader for one model description record (text or JSON-like syntax) and the
// locale-independent number conversions that its accessors use.
#include "runtime/config_parser.h"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>

#include "runtime/common.h"

namespace kivo {

namespace {

// Whitespace as isspace() sees it in the "C" locale.
bool IsCSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// One "C" locale object for the whole process; strtod_l with it reads '.'
// as the decimal point whatever setlocale() the host has called.
locale_t CLocale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

// Single-precision rounding of a double without the undefined conversion of
// an out-of-range value: finite values beyond the float range round as IEEE
// round-to-nearest does (to FLT_MAX or to infinity).
float ToSingle(double d) {
  if (std::isfinite(d) && std::fabs(d) > FLT_MAX) {
    // Halfway between FLT_MAX and the next power of two, 2^128.
    const double overflow_at = std::ldexp(0x1.ffffffp0, 127);
    const float mag = std::fabs(d) >= overflow_at ? INFINITY : FLT_MAX;
    return d < 0 ? -mag : mag;
  }
  return static_cast<float>(d);
}

ConfigParser::Int ToInt(const std::string& v) {
  return ParseInt(v);
}
ConfigParser::Float ToFloat(const std::string& v) {
  return ToSingle(ParseDouble(v));
}
ConfigParser::String ToString(const std::string& v) {
  return v;
}
ConfigParser::Bool ToBool(const std::string& v) {
  return v == "true" || v == "1";
}

ConfigParser::IntList ToIntList(const std::string& v) {
  std::vector<std::string> pieces;
  stringSplit(v, " ", pieces);
  ConfigParser::IntList out;
  out.reserve(pieces.size());
  for (const std::string& p : pieces) out.push_back(ParseInt(p));
  return out;
}

ConfigParser::FloatList ToFloatList(const std::string& v) {
  std::vector<std::string> pieces;
  stringSplit(v, " ", pieces);
  ConfigParser::FloatList out;
  out.reserve(pieces.size());
  for (const std::string& p : pieces) out.push_back(ToSingle(ParseDouble(p)));
  return out;
}

// An int widened with its sign, so -1 gives all bits set.
uint64_t Widen(int v) {
  return static_cast<uint64_t>(static_cast<int64_t>(v));
}

bool IsQuoted(const std::string& s) {
  return s.size() >= 2 && s.front() == '"' && s.back() == '"';
}

}  // namespace

int ParseInt(const std::string& text) {
  const char* p = text.c_str();
  while (IsCSpace(*p)) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  // Accumulate the magnitude saturated just past the int32 range, so long
  // digit runs clamp instead of wrapping.
  const int64_t limit = int64_t{INT32_MAX} + 1;
  int64_t mag = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    mag = mag * 10 + (*p - '0');
    if (mag > limit) mag = limit;
  }
  const int64_t value = negative ? -mag : mag;
  return static_cast<int>(std::min<int64_t>(std::max<int64_t>(value, INT32_MIN), INT32_MAX));
}

double ParseDouble(const std::string& text) {
  const locale_t loc = CLocale();
  // newlocale("C") only fails when out of memory; fall back to the host locale.
  if (loc == static_cast<locale_t>(0)) return strtod(text.c_str(), nullptr);
  return strtod_l(text.c_str(), nullptr, loc);
}

const std::vector<std::string>& ConfigParser::KnownKeys() {
#define KIVO_KEY_NAME(key, kind) #key,
  static const std::vector<std::string> keys = {KIVO_CONFIG_KEYS(KIVO_KEY_NAME)};
#undef KIVO_KEY_NAME
  return keys;
}

ConfigParser::ConfigParser()
    : known_keys(KnownKeys()), required_keys{"id", "name", "LAYER_TYPE_E", "in", "out"} {}

bool ConfigParser::Parse(const std::string& text) {
  line = text;
  // No trimming: a "}" followed by "\r" falls through to the text syntax.
  const bool json = !line.empty() && line.front() == '{' && line.back() == '}';
  if (!(json ? ParseJson() : ParseText())) return false;
  return CheckKey();
}

bool ConfigParser::ParseText() {
  std::vector<std::string> tokens;
  stringSplit(line, " ", tokens);
  if (tokens.size() < 5) return false;
  kv["id"] = tokens[0];
  kv["name"] = tokens[1];
  kv["LAYER_TYPE_E"] = tokens[4];

  std::string::size_type open = line.find('(');
  while (open != std::string::npos) {
    const std::string::size_type close = line.find(')', open + 1);
    if (close == std::string::npos) return false;
    // The key runs back to the last blank before "(", even across an earlier
    // group's ")": "stride(1 1)bias(true)" yields the key "1)bias".
    const std::string::size_type blank = line.rfind(' ', open);
    const std::string::size_type key_start = blank == std::string::npos ? 0 : blank + 1;
    kv[line.substr(key_start, open - key_start)] = line.substr(open + 1, close - open - 1);
    open = line.find('(', close + 1);
  }
  return true;
}

bool ConfigParser::ParseJson() {
  line = line.substr(1, line.size() - 2);
  std::vector<std::string> parts;
  stringSplit(line, ",", parts);
  // Five required keys plus at least one more.
  if (parts.size() < 6) return false;
  for (const std::string& part : parts) {
    const std::string::size_type pos = part.find(':');
    if (pos == std::string::npos) return false;
    std::string key;
    stringTrim(part.substr(0, pos), key);
    if (!IsQuoted(key)) return false;
    std::string value;
    stringTrim(part.substr(pos + 1), value);
    if (value.empty()) return false;
    if (IsQuoted(value)) value = value.substr(1, value.size() - 2);
    kv[key.substr(1, key.size() - 2)] = value;
  }
  return true;
}

bool ConfigParser::CheckKey() {
  for (const auto& entry : kv) {
    if (std::find(known_keys.begin(), known_keys.end(), entry.first) == known_keys.end())
      return false;
  }
  for (const std::string& key : required_keys) {
    const auto it = kv.find(key);
    if (it == kv.end() || it->second.empty()) return false;
  }
  return true;
}

bool ConfigParser::ParseNodeInfo(const std::string& text, std::vector<NodeInfo>& out) {
  out.clear();
  std::vector<std::string> entries;
  stringSplit(text, ";", entries);
  for (const std::string& entry : entries) {
    std::vector<std::string> parts;
    stringSplit(entry, ":", parts);
    if (parts.empty()) continue;
    NodeInfo info;
    info.name = parts[0];
    info.range.first = parts.size() >= 2 ? Widen(ParseInt(parts[1])) : 0;
    info.range.second = parts.size() >= 3 ? Widen(ParseInt(parts[2])) : 0;
    out.push_back(std::move(info));
  }
  return true;
}

bool ConfigParser::SetValue(const std::string& key, const std::string& value) {
  kv[key] = value;
  return true;
}

bool ConfigParser::ParseBoolData(std::string key) {
  return ToBool(Lookup(key));
}

std::vector<uint64_t> ConfigParser::ParseVecData(const std::string& key,
                                                 const std::string& delims) {
  std::vector<std::string> pieces;
  stringSplit(Lookup(key), delims, pieces);
  std::vector<uint64_t> out;
  out.reserve(pieces.size());
  for (const std::string& p : pieces) out.push_back(Widen(ParseInt(p)));
  return out;
}

// A missing key is entered with an empty value, which every accessor reads
// as its zero value; the key check has already run by then.
const std::string& ConfigParser::Lookup(const std::string& key) {
  return kv[key];
}

#define KIVO_DEFINE_ACCESSOR(key, kind)          \
  ConfigParser::kind ConfigParser::get_##key() { \
    return To##kind(Lookup(#key));               \
  }
KIVO_CONFIG_KEYS(KIVO_DEFINE_ACCESSOR)
#undef KIVO_DEFINE_ACCESSOR

}  // namespace kivo

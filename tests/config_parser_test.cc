// Model description records: both syntaxes, the key check, node lists, and
// the typed accessors with their atoi/atof conversions.
#include "runtime/config_parser.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cfloat>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/common.h"

namespace kivo {
namespace {

// Five blank-separated parts come first: id, name, in(...), out(...) and the type. The key(value)
// groups follow.
const char kTextConv[] = "3 conv1 in(data:0) out(conv1:0) conv kernel(3 3) stride(1 1) bias(true)";
// The same layer as a flat object, without stride. The value of bias is unquoted on purpose, to
// show that it is stored like quoted text.
const char kJsonConv[] =
    "{\"id\":3, \"name\":\"conv1\", \"LAYER_TYPE_E\":\"conv\", \"in\":\"data:0\", "
    "\"out\":\"conv1:0\", \"kernel\":\"3 3\", \"bias\":true}";

TEST(ConfigParserTest, TextRecord) {
  ConfigParser p;
  ASSERT_TRUE(p.Parse(kTextConv));
  // The whole map is compared, so a stray extra key fails too. The bare parts are stored under id,
  // name and LAYER_TYPE_E.
  const std::map<std::string, std::string> expected = {
      {"id", "3"},        {"name", "conv1"}, {"LAYER_TYPE_E", "conv"}, {"in", "data:0"},
      {"out", "conv1:0"}, {"kernel", "3 3"}, {"stride", "1 1"},        {"bias", "true"}};
  EXPECT_EQ(p.values(), expected);
  EXPECT_EQ(p.get_id(), 3);
  EXPECT_EQ(p.get_name(), "conv1");
  EXPECT_EQ(p.get_kernel(), (std::vector<int>{3, 3}));
  EXPECT_EQ(p.get_stride(), (std::vector<int>{1, 1}));
  EXPECT_TRUE(p.get_bias());
}

TEST(ConfigParserTest, JsonRecord) {
  ConfigParser p;
  ASSERT_TRUE(p.Parse(kJsonConv));
  // Unquoted values stay as written.
  const std::map<std::string, std::string> expected = {
      {"id", "3"},        {"name", "conv1"}, {"LAYER_TYPE_E", "conv"}, {"in", "data:0"},
      {"out", "conv1:0"}, {"kernel", "3 3"}, {"bias", "true"}};
  EXPECT_EQ(p.values(), expected);
  EXPECT_EQ(p.get_id(), 3);
  EXPECT_EQ(p.get_kernel(), (std::vector<int>{3, 3}));
  EXPECT_TRUE(p.get_bias());
}

// Accepted records and the value that one key holds afterwards.
struct AcceptCase {
  // Also becomes the suffix of the gtest case name, so it may hold only letters, digits and
  // underscores and must be unique within the table.
  const char* name;
  std::string record;
  std::string key;
  std::string value;
};
// gtest finds this by argument-dependent lookup and prints the name; otherwise it would dump the
// raw bytes of the struct.
void PrintTo(const AcceptCase& c, std::ostream* os) {
  *os << c.name;
}

class ConfigAcceptTest : public testing::TestWithParam<AcceptCase> {};

TEST_P(ConfigAcceptTest, StoresValue) {
  const AcceptCase& c = GetParam();
  ConfigParser p;
  ASSERT_TRUE(p.Parse(c.record)) << c.record;
  // Must stop the test here, since at() below throws on a missing key.
  ASSERT_TRUE(p.Has(c.key)) << c.record;
  EXPECT_EQ(p.values().at(c.key), c.value) << c.record;
}

// Later entries overwrite earlier ones, and a group may even replace a leading part: id(7) beats
// the 1 in front. Text between parentheses is kept exactly, blanks included. In the JSON form
// blanks around keys and values are trimmed but those inside quotes stay, and a part is split at
// its first colon, so "a:0:3;b:4:7" survives whole. Quotes are taken off only as a pair, which is
// why the half-quoted weight keeps its leading quote.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigAcceptTest,
    testing::Values(
        AcceptCase{"text_duplicate_group_keeps_last",
                   "1 c in(a) out(c) conv kernel(3 3) kernel(5 5)", "kernel", "5 5"},
        AcceptCase{"text_value_verbatim", "1 c in(a) out(c) conv kernel( 3  3 )", "kernel",
                   " 3  3 "},
        AcceptCase{"text_empty_optional_value", "1 c in(a) out(c) conv weight()", "weight", ""},
        AcceptCase{"text_group_replaces_id", "1 c in(a) out(c) conv id(7)", "id", "7"},
        AcceptCase{"text_group_replaces_type", "1 c in(a) out(c) conv LAYER_TYPE_E(relu)",
                   "LAYER_TYPE_E", "relu"},
        AcceptCase{"text_tab_inside_value", "1 c in(a) out(c) conv kernel(3\t3)", "kernel", "3\t3"},
        AcceptCase{"text_runs_of_blanks", "1   c  in(a:0:7)   out(c)  conv   ", "in", "a:0:7"},
        AcceptCase{"text_cr_after_last_group", "1 c in(a) out(c) conv bias(1)\r", "bias", "1"},
        AcceptCase{"text_node_list", "1 c in(a:0:3;b:4:7) out(c) concat", "in", "a:0:3;b:4:7"},
        AcceptCase{"json_colons_in_value",
                   "{\"id\":1,\"name\":\"c\",\"LAYER_TYPE_E\":\"concat\",\"in\":\"a:0:3;b:4:7\","
                   "\"out\":\"c:0\",\"axis\":1}",
                   "in", "a:0:3;b:4:7"},
        AcceptCase{"json_blanks_trimmed",
                   "{  \"id\" :  1 ,\"name\":\"c\",\"LAYER_TYPE_E\":\"relu\",\"in\":\"a\","
                   "\"out\":\"c\",  \"alpha\"  : 0.5  }",
                   "alpha", "0.5"},
        AcceptCase{"json_duplicate_keeps_last",
                   "{\"id\":1,\"name\":\"c\",\"LAYER_TYPE_E\":\"relu\",\"in\":\"a\",\"out\":\"c\","
                   "\"alpha\":1,\"alpha\":2}",
                   "alpha", "2"},
        AcceptCase{"json_quoted_inner_blanks",
                   "{\"id\":1,\"name\":\"c\",\"LAYER_TYPE_E\":\"conv\",\"in\":\"a\",\"out\":\"c\","
                   "\"kernel\":\" 3 3 \"}",
                   "kernel", " 3 3 "},
        AcceptCase{"json_half_quoted_value_kept",
                   "{\"id\":1,\"name\":\"c\",\"LAYER_TYPE_E\":\"conv\",\"in\":\"a\",\"out\":\"c\","
                   "\"weight\":\"w}",
                   "weight", "\"w"},
        AcceptCase{"json_empty_parts_vanish",
                   "{\"id\":1,,\"name\":\"c\",\"LAYER_TYPE_E\":\"relu\",\"in\":\"a\",\"out\":\"c\","
                   "\"alpha\":1,}",
                   "alpha", "1"}),
    [](const testing::TestParamInfo<AcceptCase>& info) { return std::string(info.param.name); });

struct RejectCase {
  // Used as the case name, under the same limits as in AcceptCase.
  const char* name;
  std::string record;
};
void PrintTo(const RejectCase& c, std::ostream* os) {
  *os << c.name;
}

class ConfigRejectTest : public testing::TestWithParam<RejectCase> {};

// Only the return value is checked. What the parser holds after a refusal is left open, so do not
// rely on it.
TEST_P(ConfigRejectTest, ReturnsFalse) {
  ConfigParser p;
  EXPECT_FALSE(p.Parse(GetParam().record)) << GetParam().record;
}

// A text record needs all five leading parts, separated by blanks, not tabs; each group needs its
// closing parenthesis and a blank before the next. Keys must match a known key including case, and
// the required ones must not be empty. A JSON record needs at least one part beyond the five
// required, and its keys must be fully quoted. The JSON syntax applies only when the braces are
// the very first and last characters, so one leading blank is enough to have the line read as
// text.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigRejectTest,
    testing::Values(
        RejectCase{"empty_line", ""}, RejectCase{"text_four_tokens", "1 c in(a) out(c)"},
        RejectCase{"text_tabs_separate_nothing", "1\tc\tin(a)\tout(c)\tconv"},
        RejectCase{"text_no_groups", "1 c a c conv"},
        RejectCase{"text_open_without_close", "1 c in(a) out(c) conv kernel(3 3"},
        RejectCase{"text_unknown_key", "1 c in(a) out(c) conv kernal(3 3)"},
        RejectCase{"text_key_case_sensitive", "1 c in(a) out(c) conv Kernel(3 3)"},
        RejectCase{"text_group_without_blank", "1 c in(a) out(c) conv stride(1 1)bias(true)"},
        RejectCase{"text_out_empty", "1 c in(a) out() conv"},
        RejectCase{"text_out_missing", "1 c in(a) x conv"},
        RejectCase{"text_group_empties_name", "1 c in(a) out(c) conv name()"},
        RejectCase{"text_group_without_key", "1 c in(a) out(c) conv (5)"},
        RejectCase{"json_five_required_only",
                   "{\"id\":3, \"name\":\"conv1\", \"LAYER_TYPE_E\":\"conv\", \"in\":\"data:0\", "
                   "\"out\":\"conv1:0\"}"},
        RejectCase{"json_unquoted_key",
                   "{\"id\":3, \"name\":\"conv1\", \"LAYER_TYPE_E\":\"conv\", \"in\":\"data:0\", "
                   "\"out\":\"conv1:0\", kernel:\"3 3\"}"},
        RejectCase{"json_half_quoted_key",
                   "{\"id\":3, \"name\":\"conv1\", \"LAYER_TYPE_E\":\"conv\", \"in\":\"data:0\", "
                   "\"out\":\"conv1:0\", \"kernel:\"3 3\"}"},
        RejectCase{"json_lone_quote_key",
                   "{\"id\":3, \"name\":\"conv1\", \"LAYER_TYPE_E\":\"conv\", \"in\":\"data:0\", "
                   "\"out\":\"conv1:0\", \":1}"},
        RejectCase{"json_empty_quoted_key",
                   "{\"id\":3, \"name\":\"conv1\", \"LAYER_TYPE_E\":\"conv\", \"in\":\"data:0\", "
                   "\"out\":\"conv1:0\", \"\":1}"},
        RejectCase{"json_empty_key",
                   "{\"id\":3, \"name\":\"conv1\", \"LAYER_TYPE_E\":\"conv\", \"in\":\"data:0\", "
                   "\"out\":\"conv1:0\", :1}"},
        RejectCase{"json_part_without_colon",
                   "{\"id\":3, \"name\":\"conv1\", \"LAYER_TYPE_E\":\"conv\", \"in\":\"data:0\", "
                   "\"out\":\"conv1:0\", \"bias\"}"},
        RejectCase{"json_empty_value",
                   "{\"id\":3, \"name\":\"conv1\", \"LAYER_TYPE_E\":\"conv\", \"in\":\"data:0\", "
                   "\"out\":\"conv1:0\", \"bias\":  }"},
        RejectCase{"json_quoted_empty_required",
                   "{\"id\":3, \"name\":\"\", \"LAYER_TYPE_E\":\"conv\", \"in\":\"data:0\", "
                   "\"out\":\"conv1:0\", \"bias\":1}"},
        RejectCase{"json_missing_required",
                   "{\"id\":3, \"name\":\"conv1\", \"LAYER_TYPE_E\":\"conv\", \"in\":\"data:0\", "
                   "\"bias\":1, \"group\":1}"},
        RejectCase{"json_tab_before_key",
                   "{\"id\":3, \"name\":\"conv1\", \"LAYER_TYPE_E\":\"conv\", \"in\":\"data:0\", "
                   "\"out\":\"conv1:0\",\t\"bias\":1}"},
        RejectCase{"json_unknown_key",
                   "{\"id\":3, \"name\":\"conv1\", \"LAYER_TYPE_E\":\"conv\", \"in\":\"data:0\", "
                   "\"out\":\"conv1:0\", \"colour\":1}"},
        // Not trimmed: "}\r" is read with the text syntax, which finds no "in" or "out".
        RejectCase{"json_carriage_return_after_brace", std::string(kJsonConv) + "\r"},
        RejectCase{"json_blank_before_brace", " " + std::string(kJsonConv)},
        RejectCase{"only_braces", "{}"}, RejectCase{"lone_close_paren", ")"},
        RejectCase{"lone_open_paren", "("}),
    [](const testing::TestParamInfo<RejectCase>& info) { return std::string(info.param.name); });

TEST(ConfigParserTest, SecondParseAddsToFirst) {
  ConfigParser p;
  ASSERT_TRUE(p.Parse("1 a in(x) out(a) relu alpha(0.5)"));
  // Parse does not clear the map. Keys in the second record replace the old ones, but alpha from
  // the first is still there, so use a new parser for each layer that must not inherit values.
  ASSERT_TRUE(p.Parse("2 b in(y) out(b) conv kernel(3)"));
  EXPECT_EQ(p.get_id(), 2);
  EXPECT_EQ(p.get_in(), "y");
  EXPECT_FLOAT_EQ(p.get_alpha(), 0.5f);
  EXPECT_EQ(p.get_kernel(), std::vector<int>{3});
}

TEST(ConfigParserTest, SetValueInsertsAndOverwritesAnyKey) {
  ConfigParser p;
  ASSERT_TRUE(p.Parse(kTextConv));
  EXPECT_TRUE(p.SetValue("group", "4"));
  EXPECT_TRUE(p.SetValue("kernel", "1 1"));
  EXPECT_EQ(p.get_group(), 4);
  EXPECT_EQ(p.get_kernel(), (std::vector<int>{1, 1}));
  // Parse runs its key check on its own; after SetValue the caller has to ask for it.
  EXPECT_TRUE(p.CheckKey());
  // Not compared with the known keys when set, only by a later key check.
  EXPECT_TRUE(p.SetValue("colour", "red"));
  EXPECT_FALSE(p.CheckKey());
}

TEST(ConfigParserTest, MissingKeysReadAsZeroAndAreEntered) {
  ConfigParser p;
  ASSERT_TRUE(p.Parse("1 a in(x) out(a) relu"));
  // Must come before the first get_group, because reading a missing key enters it.
  EXPECT_FALSE(p.Has("group"));
  EXPECT_EQ(p.get_group(), 0);
  EXPECT_TRUE(p.Has("group"));
  // The getter left an empty text behind. Has therefore tells whether a record gave a key only as
  // long as no getter has asked for it.
  EXPECT_EQ(p.values().at("group"), "");
  EXPECT_EQ(p.get_alpha(), 0.0f);
  EXPECT_EQ(p.get_weight(), "");
  EXPECT_TRUE(p.get_input().empty());
  EXPECT_TRUE(p.get_const().empty());
  EXPECT_FALSE(p.get_bias());
  // Entered keys are known keys with empty values: the check still passes.
  EXPECT_TRUE(p.CheckKey());
}

// The known keys and accessor kinds, as the record format lists them.
TEST(ConfigParserTest, KnownKeysAndKinds) {
  // A second copy of the key list, written out by hand. A key added to, moved in or retyped in
  // KIVO_CONFIG_KEYS has to be changed here as well, together with the count below.
  const std::vector<std::pair<std::string, std::string>> table = {
      {"id", "Int"},
      {"name", "String"},
      {"LAYER_TYPE_E", "String"},
      {"in", "String"},
      {"out", "String"},
      {"weight", "String"},
      {"input", "IntList"},
      {"output", "IntList"},
      {"kernel", "IntList"},
      {"stride", "IntList"},
      {"padding", "IntList"},
      {"bias", "Bool"},
      {"group", "Int"},
      {"activation", "String"},
      {"shuffle", "Int"},
      {"sparse", "Int"},
      {"pooling_type", "String"},
      {"quant", "String"},
      {"subtype", "String"},
      {"share_layer", "Int"},
      {"ln", "Bool"},
      {"dim_qkv", "IntList"},
      {"forget_bias", "Float"},
      {"time_step", "Int"},
      {"coeff", "FloatList"},
      {"const", "FloatList"},
      {"add_min", "Bool"},
      {"type", "String"},
      {"num_heads", "Int"},
      {"length", "Int"},
      {"const_e", "Float"},
      {"offset", "String"},
      {"constant", "Float"},
      {"alpha", "Float"},
      {"beta", "Float"},
      {"action_capacity", "IntList"},
      {"axes", "IntList"},
      {"prob", "Float"},
      {"channels", "Int"},
      {"channel_shared", "Bool"},
      {"global", "Bool"},
      {"begin", "IntList"},
      {"end", "IntList"},
      {"use_const", "Bool"},
      {"is_transpose", "IntList"},
      {"axis", "Int"},
      {"logic_input", "Bool"},
      {"dense", "Int"},
      {"shape_x", "IntList"},
      {"shape_y", "IntList"},
      {"splits", "IntList"},
      {"weight_dtype", "String"},
      {"dtype", "String"},
      {"batch_dims", "Int"},
      {"reduce_batch", "Int"},
  };
  ASSERT_EQ(table.size(), 55u);
// KIVO_CONFIG_KEYS applies the macro it is given to each key and kind. This one turns a pair into
// two strings in braces with a trailing comma, so the expansion is an initialiser list.
#define KIVO_KEY_ROW(key, kind) {#key, #kind},
  const std::vector<std::pair<std::string, std::string>> header = {KIVO_CONFIG_KEYS(KIVO_KEY_ROW)};
#undef KIVO_KEY_ROW
  // Vectors are compared in order, so a swapped pair of rows fails too.
  EXPECT_EQ(header, table);
  ASSERT_EQ(ConfigParser::KnownKeys().size(), table.size());
  for (size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(ConfigParser::KnownKeys()[i], table[i].first) << "index " << i;
    // Every known key is accepted in a record.
    ConfigParser p;
    const std::string& key = table[i].first;
    // The value 1 is not empty, so even a required key such as in, which the group overwrites
    // here, still passes the key check.
    EXPECT_TRUE(p.Parse("1 a in(x) out(a) relu " + key + "(1)")) << key;
  }
}

// Each accessor converts through the rule of its kind.
void ExpectKind(int v, const char* key) {
  // The return type of the accessor picks the overload, so an accessor of the wrong kind lands in
  // another check. All of them read "-12.5 3"; the integer rule stops at the point.
  EXPECT_EQ(v, -12) << key;
}
void ExpectKind(float v, const char* key) {
  // The float rule reads the point but stops at the blank. -12.5 is exact in binary, so plain
  // equality is enough.
  EXPECT_EQ(v, -12.5f) << key;
}
void ExpectKind(const std::string& v, const char* key) {
  // Strings come back unchanged, with no splitting and no trimming.
  EXPECT_EQ(v, "-12.5 3") << key;
}
void ExpectKind(const std::vector<int>& v, const char* key) {
  // The text is split at blanks first and each piece then follows the integer rule, so "-12.5"
  // becomes -12 and "3" stays 3.
  EXPECT_EQ(v, (std::vector<int>{-12, 3})) << key;
}
void ExpectKind(const std::vector<float>& v, const char* key) {
  // Both pieces are kept, each converted by the float rule.
  EXPECT_EQ(v, (std::vector<float>{-12.5f, 3.0f})) << key;
}
void ExpectKind(bool v, const char* key) {
  // The text is neither "true" nor "1". A bool matches this overload exactly, so it does not slip
  // into the int one.
  EXPECT_FALSE(v) << key;
}

TEST(ConfigParserTest, EveryAccessorUsesItsKind) {
  ConfigParser p;
// Pastes the key into the getter's name and also passes it as text, so a failure says which key it
// was. It expands to two plain statements that end in a semicolon, which is why the use below has
// none.
#define KIVO_CHECK_ACCESSOR(key, kind) \
  p.SetValue(#key, "-12.5 3");         \
  ExpectKind(p.get_##key(), #key);
  KIVO_CONFIG_KEYS(KIVO_CHECK_ACCESSOR)
#undef KIVO_CHECK_ACCESSOR
}

struct BoolCase {
  const char* name;
  // Stored through SetValue, so it reaches the accessor without passing the record syntax.
  std::string value;
  bool expected;
};
void PrintTo(const BoolCase& c, std::ostream* os) {
  *os << c.name;
}

class ConfigBoolTest : public testing::TestWithParam<BoolCase> {};

TEST_P(ConfigBoolTest, TrueOnlyForTrueOrOne) {
  const BoolCase& c = GetParam();
  ConfigParser p;
  p.SetValue("bias", c.value);
  // The getter and the by-name call must agree on each text.
  EXPECT_EQ(p.get_bias(), c.expected) << "value \"" << c.value << "\"";
  EXPECT_EQ(p.ParseBoolData("bias"), c.expected) << "value \"" << c.value << "\"";
}

// The text is compared as a whole with "true" and "1": no trimming, no change of case and no
// numeric reading, so " 1", "TRUE" and "2" are all false.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigBoolTest,
    testing::Values(BoolCase{"true_word", "true", true}, BoolCase{"one", "1", true},
                    BoolCase{"upper_case", "TRUE", false}, BoolCase{"capitalised", "True", false},
                    BoolCase{"zero", "0", false}, BoolCase{"empty", "", false},
                    BoolCase{"blank_before_one", " 1", false},
                    BoolCase{"blank_after_one", "1 ", false}, BoolCase{"two", "2", false},
                    BoolCase{"yes", "yes", false}, BoolCase{"false_word", "false", false}),
    [](const testing::TestParamInfo<BoolCase>& info) { return std::string(info.param.name); });

TEST(ConfigParserTest, MissingBoolIsFalse) {
  ConfigParser p;
  // Nothing has been parsed or set, so even an empty parser answers false instead of failing.
  EXPECT_FALSE(p.get_bias());
  EXPECT_FALSE(p.ParseBoolData("use_const"));
}

struct IntCase {
  const char* name;
  std::string text;
  int expected;
};
void PrintTo(const IntCase& c, std::ostream* os) {
  *os << c.name;
}

class ParseIntTest : public testing::TestWithParam<IntCase> {};

TEST_P(ParseIntTest, AtoiWithClamping) {
  const IntCase& c = GetParam();
  EXPECT_EQ(ParseInt(c.text), c.expected) << "text \"" << c.text << "\"";
  // The same text goes through an Int accessor, to show that it uses ParseInt's rule rather than
  // one of its own.
  ConfigParser p;
  p.SetValue("axis", c.text);
  EXPECT_EQ(p.get_axis(), c.expected) << "text \"" << c.text << "\"";
}

// Leading white space and one sign are skipped, then digits are read up to the first other
// character; with no digits the result is 0. "0x10" therefore stops at the x and gives 0. Values
// outside int32 clamp to the nearer limit: 2147483648 becomes 2147483647. The run of 400 zeros
// before 12 shows that the value, not the number of digits, decides about clamping.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseIntTest,
    testing::Values(
        IntCase{"plain", "42", 42}, IntCase{"negative", "-7", -7}, IntCase{"plus_sign", "+5", 5},
        IntCase{"leading_white_space", " \t\n\v\f\r9", 9}, IntCase{"stops_at_letter", "12abc", 12},
        IntCase{"stops_at_point", "3.9", 3}, IntCase{"stops_at_blank", "4 5", 4},
        IntCase{"letters_only", "abc", 0}, IntCase{"empty", "", 0}, IntCase{"sign_only", "-", 0},
        IntCase{"blank_after_sign", "- 5", 0}, IntCase{"double_sign", "--5", 0},
        IntCase{"hex_is_not_read", "0x10", 0}, IntCase{"leading_zeros", "007", 7},
        IntCase{"int_max", "2147483647", INT32_MAX}, IntCase{"int_min", "-2147483648", INT32_MIN},
        IntCase{"above_int_max", "2147483648", INT32_MAX},
        IntCase{"below_int_min", "-2147483649", INT32_MIN},
        // atoi through a 64-bit long would wrap this to 0.
        IntCase{"two_to_the_32", "4294967296", INT32_MAX},
        IntCase{"beyond_64_bits", "-123456789012345678901234567890", INT32_MIN},
        IntCase{"long_zero_run", std::string(400, '0') + "12", 12}),
    [](const testing::TestParamInfo<IntCase>& info) { return std::string(info.param.name); });

struct DoubleCase {
  const char* name;
  std::string text;
  // NaN marks a case where the result must be NaN, as the test handles it apart.
  double expected;
};
void PrintTo(const DoubleCase& c, std::ostream* os) {
  *os << c.name;
}

class ParseDoubleTest : public testing::TestWithParam<DoubleCase> {};

TEST_P(ParseDoubleTest, AtofInTheCLocale) {
  const DoubleCase& c = GetParam();
  const double got = ParseDouble(c.text);
  // NaN is unequal even to itself, so EXPECT_EQ could not pass for that row.
  if (std::isnan(c.expected)) {
    EXPECT_TRUE(std::isnan(got)) << "text \"" << c.text << "\" got " << got;
  } else {
    EXPECT_EQ(got, c.expected) << "text \"" << c.text << "\"";
  }
}

// As for integers, reading stops at the first character that does not fit: "1,5" gives 1 and
// "1e-3x" gives 0.001. Unlike ParseInt, hex is read, so "0x10" is 16 here and 0 there, and
// "0x1p-2" is 2 to the power -2, or 0.25. 1e400 lies beyond double and becomes infinity instead of
// clamping.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseDoubleTest,
    testing::Values(
        DoubleCase{"half", "0.5", 0.5}, DoubleCase{"exponent", "  -1.25e2", -125.0},
        DoubleCase{"plus_sign", "+3", 3.0}, DoubleCase{"no_leading_digit", ".5", 0.5},
        DoubleCase{"no_trailing_digit", "5.", 5.0}, DoubleCase{"stops_at_letter", "1e-3x", 1e-3},
        DoubleCase{"comma_is_no_point", "1,5", 1.0}, DoubleCase{"letters_only", "abc", 0.0},
        DoubleCase{"empty", "", 0.0}, DoubleCase{"white_space", "\t\n 2.25", 2.25},
        DoubleCase{"hex_float", "0x1p-2", 0.25}, DoubleCase{"hex_integer", "0x10", 16.0},
        DoubleCase{"infinity", "inf", HUGE_VAL},
        DoubleCase{"minus_infinity", "-INFINITY", -HUGE_VAL},
        DoubleCase{"not_a_number", "nan", NAN}, DoubleCase{"overflow", "1e400", HUGE_VAL},
        DoubleCase{"tenth", "0.1", 0.1}),
    [](const testing::TestParamInfo<DoubleCase>& info) { return std::string(info.param.name); });

TEST(ConfigParserTest, FloatAccessorsRoundToSingle) {
  ConfigParser p;
  p.SetValue("alpha", "0.1");
  // Equality holds only after rounding to float; as a double, 0.1 differs from 0.1f.
  EXPECT_EQ(p.get_alpha(), 0.1f);
  p.SetValue("alpha", "3.4028235e38");
  EXPECT_EQ(p.get_alpha(), FLT_MAX);
  p.SetValue("alpha", "1e39");
  // 1e39 is a finite double but lies above FLT_MAX, about 3.4e38, so the narrowing gives infinity.
  EXPECT_EQ(p.get_alpha(), INFINITY);
  p.SetValue("alpha", "-1e300");
  EXPECT_EQ(p.get_alpha(), -INFINITY);
  p.SetValue("alpha", "1e-50");
  // Smaller than the smallest denormal float, about 1.4e-45, so it rounds to zero.
  EXPECT_EQ(p.get_alpha(), 0.0f);
  p.SetValue("const", "0.5 -1 2e1 x 1e39");
  // The piece "x" reads as 0 and keeps its place, so the list stays as long as the text has
  // pieces.
  EXPECT_EQ(p.get_const(), (std::vector<float>{0.5f, -1.0f, 20.0f, 0.0f, INFINITY}));
  p.SetValue("input", "-1 3  224 224 4294967296");
  // Two blanks in a row add no empty entry, and 4294967296 clamps as it does for a single integer.
  EXPECT_EQ(p.get_input(), (std::vector<int>{-1, 3, 224, 224, INT32_MAX}));
}

// Switches the process to a comma-decimal locale: an installed one, or one
// compiled into a temporary directory with localedef when none is installed.
class CommaLocale {
 public:
  // Each early return leaves the locale as it was; there is no error flag, and the caller asks
  // active() instead.
  CommaLocale() {
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8", "de_DE",
                             "ru_RU.UTF-8", "it_IT.UTF-8", "es_ES.UTF-8", "nl_NL.UTF-8"}) {
      if (setlocale(LC_ALL, name) != nullptr) return;
    }
    if (!std::filesystem::exists("/usr/share/i18n/locales/de_DE")) return;
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array,
    // not a pointer to a literal.
    char tmpl[] = "/tmp/kivo_locale_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    // Set only once the directory exists, so the destructor removes nothing that this object did
    // not create.
    dir_ = tmpl;
    const std::string cmd = "localedef -i de_DE -f UTF-8 " + dir_ + "/de_DE.UTF-8 >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return;
    // LOCPATH has to be set before the setlocale call below, which looks there for the locale just
    // built.
    setenv("LOCPATH", dir_.c_str(), 1);
    setlocale(LC_ALL, "de_DE.UTF-8");
  }
  ~CommaLocale() {
    // The locale is process-wide; left on a comma, it would change number handling in the tests
    // that run afterwards.
    setlocale(LC_ALL, "C");
    if (!dir_.empty()) {
      unsetenv("LOCPATH");
      std::error_code ec;
      // The overload with an error code does not throw on a failed removal, which matters inside a
      // destructor.
      std::filesystem::remove_all(dir_, ec);
    }
  }
  // Asks the C library for the decimal point in force, so it holds for an installed locale and a
  // built one alike.
  bool active() const { return localeconv()->decimal_point[0] == ','; }

 private:
  std::string dir_;
};

TEST(ConfigParserTest, NumbersIgnoreTheHostLocale) {
  // Being a local object, it restores the locale on each way out of the test, including the skip
  // and a failed assertion.
  CommaLocale comma;
  if (!comma.active()) GTEST_SKIP() << "no comma-decimal locale installed or buildable";
  // The locale is live: the C runtime now stops at the point.
  ASSERT_EQ(std::atof("0.5"), 0.0);
  EXPECT_EQ(ParseDouble("0.5"), 0.5);
  // The comma ends the number even while the host locale would accept it, so a model file reads
  // the same on each machine.
  EXPECT_EQ(ParseDouble("0,5"), 0.0);
  ConfigParser p;
  // Goes through the whole record path as well, as single and list values must both avoid the
  // locale.
  ASSERT_TRUE(p.Parse("1 a in(x) out(a) relu alpha(0.5) const(0.25 1.5e1)"));
  EXPECT_EQ(p.get_alpha(), 0.5f);
  EXPECT_EQ(p.get_const(), (std::vector<float>{0.25f, 15.0f}));
}

struct NodeCase {
  const char* name;
  std::string text;
  // The range holds the first and last index; an index the text leaves out is expected as 0.
  std::vector<NodeInfo> expected;
};
void PrintTo(const NodeCase& c, std::ostream* os) {
  *os << c.name;
}

class ParseNodeInfoTest : public testing::TestWithParam<NodeCase> {};

TEST_P(ParseNodeInfoTest, Entries) {
  const NodeCase& c = GetParam();
  // Starts with two stale entries, so a parser that appended to the vector instead of replacing
  // its content would fail, even for the empty text.
  std::vector<NodeInfo> out(2, NodeInfo{"stale", {9, 9}});
  EXPECT_TRUE(ConfigParser::ParseNodeInfo(c.text, out));
  ASSERT_EQ(out.size(), c.expected.size()) << "text \"" << c.text << "\"";
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].name, c.expected[i].name) << "text \"" << c.text << "\" entry " << i;
    EXPECT_EQ(out[i].range, c.expected[i].range) << "text \"" << c.text << "\" entry " << i;
  }
}

// What -1 becomes when it is sign-extended to 64 bits and stored unsigned.
constexpr uint64_t kAllBits = ~uint64_t{0};

// Entries are split at semicolons and their pieces at colons, with empty pieces dropped in both.
// The pieces are name, first and last index; further ones are ignored. "a" alone gives the same
// result as "a:0:0". Indices follow the 32-bit integer rule before they are widened: -2 ends up as
// 2^64 - 2, and 4294967296 clamps to 2147483647 although the field could hold it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseNodeInfoTest,
    testing::Values(NodeCase{"two_ranges", "a:0:15;b:16:31", {{"a", {0, 15}}, {"b", {16, 31}}}},
                    NodeCase{"name_only", "a", {{"a", {0, 0}}}},
                    NodeCase{"minus_one_sign_extends", "a:-1", {{"a", {kAllBits, 0}}}},
                    NodeCase{"both_negative", "a:-2:-1", {{"a", {kAllBits - 1, kAllBits}}}},
                    NodeCase{"extra_parts_ignored", "a:1:2:3", {{"a", {1, 2}}}},
                    NodeCase{"empty_entries_skipped", ";;a:1;;b;", {{"a", {1, 0}}, {"b", {0, 0}}}},
                    NodeCase{"colons_only_entry_skipped", "::;a", {{"a", {0, 0}}}},
                    // Empty pieces vanish, so the 5 is taken as the first index.
                    NodeCase{"empty_first_index", "a::5", {{"a", {5, 0}}}},
                    NodeCase{"non_numeric_index", "a:x:3", {{"a", {0, 3}}}},
                    NodeCase{"clamped_index", "a:4294967296", {{"a", {uint64_t{INT32_MAX}, 0}}}},
                    NodeCase{"empty_text", "", {}}),
    [](const testing::TestParamInfo<NodeCase>& info) { return std::string(info.param.name); });

TEST(ConfigParserTest, ParseVecDataSplitsAtAnyDelimiter) {
  ConfigParser p;
  p.SetValue("shape_x", "1,-1;;3, 4x");
  // Each character of the second argument is a delimiter on its own, and the empty piece between
  // the two semicolons vanishes. " 4x" still gives 4, as the integer rule skips the blank and
  // stops at the x.
  EXPECT_EQ(p.ParseVecData("shape_x", ",;"), (std::vector<uint64_t>{1, kAllBits, 3, 4}));
  // A key that was not set gives an empty list, not one zero.
  EXPECT_TRUE(p.ParseVecData("shape_y", ",").empty());
}

}  // namespace
}  // namespace kivo

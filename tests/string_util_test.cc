// Splitting and trimming of description text.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "runtime/common.h"

namespace kivo {
namespace {

struct SplitCase {
  const char* name;
  std::string text;
  std::string delims;
  std::vector<std::string> pieces;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// SplitCase; a case is then printed by name, not as raw bytes.
void PrintTo(const SplitCase& c, std::ostream* os) {
  *os << c.name;
}

class StringSplitTest : public testing::TestWithParam<SplitCase> {};

TEST_P(StringSplitTest, AppendsEveryRunOfNonDelimiters) {
  const SplitCase& c = GetParam();
  // Pieces go after what the list already holds.
  std::vector<std::string> out = {"kept"};
  stringSplit(c.text, c.delims, out);
  // The expected list starts with the same entry, so a split that clears its output fails even
  // when there are no pieces.
  std::vector<std::string> expected = {"kept"};
  expected.insert(expected.end(), c.pieces.begin(), c.pieces.end());
  EXPECT_EQ(out, expected) << "text \"" << c.text << "\" delims \"" << c.delims << "\"";
}

// A run of delimiters makes no empty piece: "a;;b;" gives a and b, and ";;;" gives nothing. With
// an empty set nothing separates, so the whole text is one piece. The names become parts of test
// names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, StringSplitTest,
    testing::Values(SplitCase{"blanks_around_and_between", "  ab  cd ", " ", {"ab", "cd"}},
                    SplitCase{"empty_text", "", " ", {}},
                    SplitCase{"only_delimiters", ";;;", ";", {}},
                    SplitCase{"node_entry", "data:0:3", ":", {"data", "0", "3"}},
                    SplitCase{"empty_entries_vanish", "a;;b;", ";", {"a", "b"}},
                    SplitCase{"no_delimiter_in_text", "word", ",", {"word"}},
                    SplitCase{"any_char_of_the_set", "a,b;c,,;d", ",;", {"a", "b", "c", "d"}},
                    SplitCase{"tab_is_not_a_blank", "a\tb c", " ", {"a\tb", "c"}},
                    SplitCase{"single_char_pieces", " x y ", " ", {"x", "y"}},
                    SplitCase{"empty_delimiter_set", "a b", "", {"a b"}},
                    SplitCase{"lines", "l1\n\nl2\n", "\n", {"l1", "l2"}}),
    [](const testing::TestParamInfo<SplitCase>& info) { return std::string(info.param.name); });

struct TrimCase {
  const char* name;
  std::string text;
  std::string trimmed;
};
void PrintTo(const TrimCase& c, std::ostream* os) {
  *os << c.name;
}

class StringTrimTest : public testing::TestWithParam<TrimCase> {};

TEST_P(StringTrimTest, RemovesBlanksAtBothEnds) {
  const TrimCase& c = GetParam();
  // Starting non-empty shows that the result replaces the old text: a trim that returned early on
  // empty input would leave "stale" here.
  std::string out = "stale";
  stringTrim(c.text, out);
  EXPECT_EQ(out, c.trimmed) << "text \"" << c.text << "\"";
}

// Only the space counts as a blank: "\t a " loses its last character but keeps the tab and the
// space after it.
INSTANTIATE_TEST_SUITE_P(
    Cases, StringTrimTest,
    testing::Values(TrimCase{"inner_blank_kept", "  a b   ", "a b"},
                    TrimCase{"leading_tab_kept", "\t a ", "\t a"},
                    TrimCase{"line_end_kept", " a\r", "a\r"}, TrimCase{"empty", "", ""},
                    TrimCase{"all_blanks", "    ", ""}, TrimCase{"nothing_to_trim", "ab", "ab"},
                    TrimCase{"one_char", " x", "x"}),
    [](const testing::TestParamInfo<TrimCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kivo

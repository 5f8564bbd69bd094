// Text splitting and trimming used by the description reader and the graph.
#include <string>
#include <vector>

#include "runtime/common.h"

namespace kivo {

void stringSplit(const std::string& text, const std::string& delims,
                 std::vector<std::string>& out) {
  // Leading delimiters are skipped and a run of them counts as one, so ",a,,b" split on ","
  // appends "a" and "b", with no empty pieces. Earlier contents of out stay.
  std::string::size_type start = text.find_first_not_of(delims);
  while (start != std::string::npos) {
    const std::string::size_type end = text.find_first_of(delims, start);
    if (end == std::string::npos) {
      out.push_back(text.substr(start));
      return;
    }
    out.push_back(text.substr(start, end - start));
    start = text.find_first_not_of(delims, end);
  }
}

void stringTrim(const std::string& text, std::string& out) {
  // The space character alone is trimmed; tabs and newlines stay. Text without another character
  // gives an empty result.
  const std::string::size_type first = text.find_first_not_of(' ');
  if (first == std::string::npos) {
    out.clear();
    return;
  }
  const std::string::size_type last = text.find_last_not_of(' ');
  out = text.substr(first, last - first + 1);
}

}  // namespace kivo

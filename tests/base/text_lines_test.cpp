#include "base/text_lines.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace zelqa::base {
namespace {

// "\n" and "\r\n" end lines, a lone "\r" stays in its line, a last line
// without a line end counts, and a final line end starts no further line.
TEST(TextLines, SplitsAtLineEnds) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"\n", {""}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\r\nb", {"a", "b"}},
      {"a\n\nb\n", {"a", "", "b"}},
      {"a\rb\r", {"a\rb\r"}},
      {"a\r\r\n", {"a\r"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto lines = split_lines(c.text);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end()), c.lines);
  }
}

}  // namespace
}  // namespace zelqa::base

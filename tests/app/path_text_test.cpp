#include "app/path_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelqa::app {
namespace {

// Trailing separators of any mix go, backslashes become "/", nothing else
// changes.
TEST(PathText, ToForwardSlashes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"/", ""},
      {"\\/\\", ""},
      {"C:\\Users\\ana\\proj", "C:/Users/ana/proj"},
      {"C:\\Users\\ana\\proj\\", "C:/Users/ana/proj"},
      {"/home/ana/proj//", "/home/ana/proj"},
      {"a\\\\b", "a//b"},
      {" a b \\", " a b "},
      {"rel/path", "rel/path"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(to_forward_slashes(text), expected);
  }
}

// The last non-empty piece between separators, or the text itself when it
// has none.
TEST(PathText, PathBasename) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"/", "/"},
      {"\\\\", "\\\\"},
      {"C:\\data\\rna\\", "rna"},
      {"/home/ana/proj/", "proj"},
      {"a/b/c.txt", "c.txt"},
      {"mixed\\sep/last", "last"},
      {"single", "single"},
      {"C:", "C:"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(path_basename(text), expected);
  }
}

// Only the exact extension "pending" marks a waiting request.
TEST(PathText, IsPendingFile) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"123.pending", true},
      {"/queue/figure-commands/123.pending", true},
      {"a.b.pending", true},
      {"123.PENDING", false},
      {"123.pending.tmp", false},
      {".pending", false},
      {"pending", false},
      {"123.", false},
      {"/queue.pending/123", false},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(is_pending_file(text), expected);
  }
}

}  // namespace
}  // namespace zelqa::app

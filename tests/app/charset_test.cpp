#include "app/charset.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelqa::app {
namespace {

// Each "has invalid char" test allows exactly its own set of bytes, and the
// empty text passes every one of them.
TEST(Charset, InvalidCharTestsAllowExactlyTheirSets) {
  struct Case {
    std::string text;
    bool id, email, version, ref;
  };
  const std::vector<Case> cases = {
      {"", false, false, false, false},
      {"Abc-09_z", false, false, false, false},
      {"a.b", true, false, false, false},
      {"a:b", true, true, true, false},
      {"user+tag@example.com", true, false, true, true},
      {"1.2.3-rc_1", true, false, false, false},
      {"a b", true, true, true, true},
      {"a/b", true, true, true, true},
      {"a\\b", true, true, true, true},
      {std::string("a\0b", 3), true, true, true, true},
      {"a\nb", true, true, true, true},
      {"é", true, true, true, true},
      {"a;rm", true, true, true, true},
      {"~", true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(id_has_invalid_char(c.text), c.id);
    EXPECT_EQ(email_has_invalid_char(c.text), c.email);
    EXPECT_EQ(version_has_invalid_char(c.text), c.version);
    EXPECT_EQ(ref_has_invalid_char(c.text), c.ref);
  }
}

// Identifiers are 1 to 128 bytes of letters, digits, "-" and "_".
TEST(Charset, IdentifierCharsCheckBoundsLengthAndSet) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},
      {"a", true},
      {std::string(128, 'x'), true},
      {std::string(129, 'x'), false},
      {"fig-01_A", true},
      {"fig.01", false},
      {"../x", false},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text.size());
    EXPECT_EQ(identifier_chars_check(text), expected);
  }
}

// A C string must be present, at most 4,096 bytes and free of NUL.
TEST(Charset, CStringCheckRefusesAbsentLongAndNul) {
  const std::string at_limit(4096, 'a');
  const std::string over_limit(4097, 'a');
  EXPECT_FALSE(c_string_check(std::nullopt));
  EXPECT_TRUE(c_string_check(std::string_view()));
  EXPECT_TRUE(c_string_check(std::string_view(at_limit)));
  EXPECT_FALSE(c_string_check(std::string_view(over_limit)));
  EXPECT_FALSE(c_string_check(std::string_view("a\0b", 3)));
  EXPECT_TRUE(c_string_check(std::string_view("\xff\x01 text")));
}

// Only a piece that is exactly ".." counts; longer pieces with dots do not.
TEST(Charset, DotDotSegmentOnlyForWholePieces) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"..", true},
      {"../etc", true},
      {"a/../b", true},
      {"a/..", true},
      {"a//..//b", true},
      {"...", false},
      {"..a/b", false},
      {"a/..b", false},
      {"a/b..", false},
      {".", false},
      {"", false},
      {"a\\..\\b", false},  // backslashes are the caller's separate refusal
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(has_dot_dot_segment(text), expected);
  }
}

// Angle brackets and C0/DEL/C1 control characters are unsafe, counted as
// characters: the bytes of other multi-byte characters never look like C1.
TEST(Charset, HeaderUnsafeCharsReadsCharacters) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},
      {"帮我分析 RNA-seq 数据，第 2 步（QC）!", false},
      {"\xc2\xa0 no-break space", false},
      {"\xe2\x80\x85 and \xc5\x85", false},  // continuation bytes 0x85 inside characters
      {"tab\there", true},
      {"line\nfeed", true},
      {"a<b", true},
      {"a>b", true},
      {"del\x7f", true},
      {"c1 \xc2\x85", true},  // U+0085
      {"c1 \xc2\x9f", true},  // U+009F
      {"\xc2\xa0", false},    // U+00A0 is past the C1 block
      {"stray \x85", true},   // a lone byte is taken as itself
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(header_unsafe_chars(text), expected);
  }
}

// Package specifications pass with version operators and extras, and fail on
// anything that could change what the installer is asked to do.
TEST(Charset, NameCharsAllowedForPackageSpecifications) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"numpy", true},
      {"scikit-learn", true},
      {"pandas>=2.0,<3", true},
      {"requests[socks]~=2.31", true},
      {"numpy pandas", false},
      {"pkg!", false},
      {"pkg@https", false},
      {"pkg;rm", false},
      {"a/b", false},
      {"caf\xc3\xa9", false},
      {"--index-url", true},  // the caller's own rules refuse options
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(name_chars_allowed(text), expected);
  }
}

}  // namespace
}  // namespace zelqa::app

#include "base/ascii.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelqa::base {
namespace {

// Classes and case cover ASCII alone: bytes above 0x7f (signed or not) and
// characters beyond ASCII are in no class and keep their case.
TEST(Ascii, ClassesAndCaseCoverAsciiAlone) {
  struct Case {
    char32_t c;
    bool digit, alpha, hex;
    int hex_value;
  };
  const std::vector<Case> cases = {
      {'0', true, false, true, 0},
      {'9', true, false, true, 9},
      {'a', false, true, true, 10},
      {'F', false, true, true, 15},
      {'g', false, true, false, -1},
      {'Z', false, true, false, -1},
      {'/', false, false, false, -1},
      {':', false, false, false, -1},
      {'@', false, false, false, -1},
      {'[', false, false, false, -1},
      {'`', false, false, false, -1},
      {'{', false, false, false, -1},
      {0xe9, false, false, false, -1},
      {0xff10, false, false, false, -1},  // é, a full-width zero
      {static_cast<char32_t>(-1), false, false, false, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<unsigned>(c.c));
    EXPECT_EQ(is_ascii_digit(c.c), c.digit);
    EXPECT_EQ(is_ascii_alpha(c.c), c.alpha);
    EXPECT_EQ(is_ascii_alnum(c.c), c.digit || c.alpha);
    EXPECT_EQ(is_ascii_hex_digit(c.c), c.hex);
    EXPECT_EQ(hex_digit_value(c.c), c.hex_value);
  }
  EXPECT_EQ(ascii_lowercase("Content-TYPE \xc3\x89 @[`{"), "content-type \xc3\x89 @[`{");
  EXPECT_EQ(ascii_uppercase("ab-cd \xc3\xa9 @[`{"), "AB-CD \xc3\xa9 @[`{");
  EXPECT_TRUE(equals_ignoring_ascii_case("HTTPS", "https"));
  EXPECT_FALSE(equals_ignoring_ascii_case("https", "http"));
  EXPECT_FALSE(equals_ignoring_ascii_case("\xc3\x89", "\xc3\xa9"));
  EXPECT_FALSE(equals_ignoring_ascii_case("@", "`"));
}

// A plain id: 1 to the given number of bytes, each an ASCII letter, digit,
// "-" or "_"; anything that could change a path or a command line is out.
TEST(Ascii, PlainIds) {
  struct Case {
    std::string id;
    bool plain;
  };
  const std::vector<Case> cases = {
      {"a", true},
      {"Task_1-b", true},
      {std::string(8, 'x'), true},
      {"", false},
      {std::string(9, 'x'), false},
      {"a.json", false},
      {"../a", false},
      {"a/b", false},
      {"a b", false},
      {"a;b", false},
      {"\xc3\xa9", false},
      {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(is_plain_id(c.id, 8), c.plain);
  }
}

}  // namespace
}  // namespace zelqa::base

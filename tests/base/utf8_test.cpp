#include "base/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zelqa::base {
namespace {

// The UTF-8 form of one code point, written out by hand so that the test does
// not lean on the code under test.
std::string encode(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xc0 | c >> 6));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | c >> 12));
    out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | c >> 18));
    out.push_back(static_cast<char>(0x80 | (c >> 12 & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c >> 6 & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
  return out;
}

// Well-formed UTF-8 is accepted; overlong forms, surrogates, code points above
// U+10FFFF, stray and missing continuation bytes are refused.
TEST(Utf8, Validity) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"plain ASCII", true},
      {std::string("nul\0inside", 10), true},
      {"\x7f", true},
      {"\xc2\x80", true},          // U+0080, smallest two-byte
      {"\xdf\xbf", true},          // U+07FF
      {"\xe0\xa0\x80", true},      // U+0800, smallest three-byte
      {"\xed\x9f\xbf", true},      // U+D7FF, just below the surrogates
      {"\xee\x80\x80", true},      // U+E000, just above them
      {"\xef\xbf\xbf", true},      // U+FFFF
      {"\xf0\x90\x80\x80", true},  // U+10000, smallest four-byte
      {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF, the last code point
      {"中文 and émoji \xf0\x9f\x98\x80", true},
      // Overlong forms.
      {"\xc0\x80", false},
      {"\xc1\xbf", false},
      {"\xe0\x80\x80", false},
      {"\xe0\x9f\xbf", false},
      {"\xf0\x80\x80\x80", false},
      {"\xf0\x8f\xbf\xbf", false},
      // Surrogates, alone and as a CESU-8 pair.
      {"\xed\xa0\x80", false},
      {"\xed\xbf\xbf", false},
      {"\xed\xa0\xbd\xed\xb8\x80", false},
      // Beyond U+10FFFF and bytes that never occur.
      {"\xf4\x90\x80\x80", false},
      {"\xf5\x80\x80\x80", false},
      {"\xf8\x88\x80\x80\x80", false},
      {"\xfe", false},
      {"\xff", false},
      // Truncated sequences, at the end and followed by more text.
      {"\xc3", false},
      {"\xe4\xb8", false},
      {"\xf0\x9f\x98", false},
      {"\xe4\xb8x", false},
      {"a\xf0\x9f\x98 b", false},
      // Continuation bytes without a lead.
      {"\x80", false},
      {"a\xbf", false},
      {"\xc3\xa9\xa9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid);
  }
}

// Exactly the code points with the White_Space property are white space and
// are trimmed from both ends; look-alikes such as U+200B and U+FEFF are not.
TEST(Utf8, TrimsEveryUnicodeWhiteSpace) {
  const std::vector<char32_t> white = {0x09,   0x0a,   0x0b,   0x0c,   0x0d,   0x20,   0x85,
                                       0xa0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                       0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200a, 0x2028,
                                       0x2029, 0x202f, 0x205f, 0x3000};
  const std::vector<char32_t> not_white = {0x00,   0x08,   0x0e,   0x1c,    0x1f,   0x84,
                                           0x180e, 0x200b, 0x200c, 0x200d,  0x2060, 0xfeff,
                                           0x3001, 0x1fff, 0x202e, 0x10ffff};
  for (char32_t c : white) {
    SCOPED_TRACE(static_cast<unsigned>(c));
    EXPECT_TRUE(is_unicode_white_space(c));
    const std::string ws = encode(c);
    EXPECT_EQ(trim_unicode(ws + ws + "a b" + ws), "a b");
    EXPECT_TRUE(is_blank(ws));
  }
  for (char32_t c : not_white) {
    SCOPED_TRACE(static_cast<unsigned>(c));
    EXPECT_FALSE(is_unicode_white_space(c));
    const std::string other = encode(c);
    EXPECT_EQ(trim_unicode(" " + other + "a" + other + " "), other + "a" + other);
    EXPECT_FALSE(is_blank(other));
  }
  EXPECT_TRUE(is_blank(""));
  EXPECT_EQ(trim_unicode("\xe3\x80\x80\xe3\x80\x80"), "");
  // Invalid bytes are never white space: a stray continuation byte before a
  // space stays, and a lone lead byte is not eaten.
  EXPECT_EQ(trim_unicode("\x85 x \x85"), "\x85 x \x85");
  EXPECT_EQ(trim_unicode(" x\xe3\x80"), "x\xe3\x80");
  EXPECT_FALSE(is_blank("\xa0"));
}

// utf8_prefix never splits a sequence and is as long as allowed otherwise.
TEST(Utf8, PrefixNeverCutsASequence) {
  const std::string text = "a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80z";  // a é 中 😀 z: 1+2+3+4+1
  const std::vector<std::pair<std::size_t, std::string>> cases = {
      {0, ""},
      {1, "a"},
      {2, "a"},
      {3, "a\xc3\xa9"},
      {4, "a\xc3\xa9"},
      {5, "a\xc3\xa9"},
      {6, "a\xc3\xa9\xe4\xb8\xad"},
      {9, "a\xc3\xa9\xe4\xb8\xad"},
      {10, "a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80"},
      {11, text},
      {100, text},
  };
  for (const auto& [max, expected] : cases) {
    SCOPED_TRACE(max);
    EXPECT_EQ(utf8_prefix(text, max), expected);
  }
  // Every cut of a long mixed text stays valid UTF-8 and within the limit.
  std::string mixed;
  for (int i = 0; i < 50; ++i) mixed += "x\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80";
  for (std::size_t max = 0; max <= mixed.size(); ++max) {
    const auto prefix = utf8_prefix(mixed, max);
    ASSERT_LE(prefix.size(), max);
    ASSERT_GT(prefix.size() + 4, std::min(max, mixed.size()));
    ASSERT_TRUE(is_valid_utf8(prefix)) << max;
  }
}

}  // namespace
}  // namespace zelqa::base

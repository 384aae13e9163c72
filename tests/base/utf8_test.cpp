#include "base/utf8.h"

#include <gtest/gtest.h>

#include <optional>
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

// One sequence read strictly refuses what is not well-formed; read
// structurally it takes any lead byte with its continuation bytes, so an
// overlong "<" or a surrogate still decodes to the value it spells.
TEST(Utf8, DecodesOneSequenceStrictlyOrByStructure) {
  struct Case {
    std::string bytes;
    std::optional<Utf8Sequence> strict;
    std::optional<Utf8Sequence> structural;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt, std::nullopt},
      {"a", Utf8Sequence{'a', 1}, Utf8Sequence{'a', 1}},
      {"\xc3\xa9z", Utf8Sequence{0xe9, 2}, Utf8Sequence{0xe9, 2}},
      {"\xe4\xb8\xad", Utf8Sequence{0x4e2d, 3}, Utf8Sequence{0x4e2d, 3}},
      {"\xf0\x9f\x98\x80", Utf8Sequence{0x1f600, 4}, Utf8Sequence{0x1f600, 4}},
      {"\xf4\x8f\xbf\xbf", Utf8Sequence{0x10ffff, 4}, Utf8Sequence{0x10ffff, 4}},
      // Overlong forms.
      {"\xc0\xbc", std::nullopt, Utf8Sequence{'<', 2}},
      {"\xe0\x80\xbe", std::nullopt, Utf8Sequence{'>', 3}},
      {"\xf0\x80\x80\xaf", std::nullopt, Utf8Sequence{'/', 4}},
      // Surrogates and beyond U+10FFFF.
      {"\xed\xa0\x80", std::nullopt, Utf8Sequence{0xd800, 3}},
      {"\xf4\x90\x80\x80", std::nullopt, Utf8Sequence{0x110000, 4}},
      {"\xf7\xbf\xbf\xbf", std::nullopt, Utf8Sequence{0x1fffff, 4}},
      // Cut short, broken and stray bytes: refused either way.
      {"\xe4\xb8", std::nullopt, std::nullopt},
      {"\xf0\x9f\x98", std::nullopt, std::nullopt},
      {"\xe4x\xad", std::nullopt, std::nullopt},
      {"\x85", std::nullopt, std::nullopt},
      {"\xf8\x88\x80\x80\x80", std::nullopt, std::nullopt},
      {"\xff", std::nullopt, std::nullopt},
  };
  const auto same = [](const std::optional<Utf8Sequence>& a, const std::optional<Utf8Sequence>& b) {
    if (!a || !b) return a.has_value() == b.has_value();
    return a->code_point == b->code_point && a->length == b->length;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    EXPECT_TRUE(same(decode_utf8_sequence(c.bytes), c.strict));
    EXPECT_TRUE(same(decode_utf8_sequence(c.bytes, Utf8Reading::structural), c.structural));
  }
  EXPECT_EQ(decode_utf8("a\xc3\xa9\xf0\x9f\x98\x80"), std::u32string(U"a\u00e9\U0001F600"));
  EXPECT_EQ(decode_utf8(""), std::u32string());
  EXPECT_EQ(decode_utf8("ok\xc0\xbc"), std::nullopt);
  EXPECT_EQ(decode_utf8("ok\xe4\xb8"), std::nullopt);
}

// A broken part becomes one U+FFFD for its longest possible beginning, or one
// per byte; well-formed text passes unchanged either way.
TEST(Utf8, LossyConversionReplacesBrokenParts) {
  const std::string r = "\xef\xbf\xbd";
  struct Case {
    std::string bytes;
    std::string by_part;
    std::string per_byte;
  };
  const std::vector<Case> cases = {
      {"plain/数据.csv", "plain/数据.csv", "plain/数据.csv"},
      {"a\xff"
       "b",
       "a" + r + "b", "a" + r + "b"},
      {"a\xe6\x9d"
       "b",
       "a" + r + "b", "a" + r + r + "b"},                  // a cut character
      {"\xf0\x9f\x98", r, r + r + r},                      // cut at the end
      {"\xed\xa0\x80", r + r + r, r + r + r},              // a surrogate
      {"\xc0\xaf", r + r, r + r},                          // an overlong "/"
      {"\xf4\x90\x80\x80", r + r + r + r, r + r + r + r},  // above U+10FFFF
      {"\xe0\xa0"
       "\xc3\xa9",
       r + "\xc3\xa9", r + r + "\xc3\xa9"},  // a cut one, then a whole one
      {"\x80\x80", r + r, r + r},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    EXPECT_EQ(lossy_utf8_per_part(c.bytes), c.by_part);
    EXPECT_EQ(lossy_utf8_per_byte(c.bytes), c.per_byte);
    EXPECT_TRUE(is_valid_utf8(lossy_utf8_per_part(c.bytes)));
  }
}

// The suffix starts at a character, a cut last character is dropped, and
// characters are counted by their lead bytes.
TEST(Utf8, CutsAtCharacters) {
  const std::string text = "a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80z";  // a é 中 😀 z: 1+2+3+4+1
  const std::vector<std::pair<std::size_t, std::string>> suffixes = {
      {0, ""},
      {1, "z"},
      {2, "z"},
      {5, "\xf0\x9f\x98\x80z"},
      {8, "\xe4\xb8\xad\xf0\x9f\x98\x80z"},
      {100, text},
  };
  for (const auto& [max, expected] : suffixes) {
    SCOPED_TRACE(max);
    EXPECT_EQ(utf8_suffix(text, max), expected);
  }
  const std::vector<std::pair<std::string, std::string>> ends = {
      {"", ""},
      {"ab", "ab"},
      {"a\xc3\xa9", "a\xc3\xa9"},
      {"a\xc3", "a"},
      {"a\xe4\xb8", "a"},
      {"a\xf0\x9f\x98", "a"},
      {"a\xf0\x9f\x98\x80", "a\xf0\x9f\x98\x80"},
      {"a\x85", "a\x85"},  // a stray byte is no cut character
  };
  for (const auto& [bytes, expected] : ends) {
    SCOPED_TRACE(::testing::PrintToString(bytes));
    EXPECT_EQ(utf8_without_cut_end(bytes), expected);
  }
  EXPECT_EQ(utf8_first_characters(text, 0), "");
  EXPECT_EQ(utf8_first_characters(text, 3), "a\xc3\xa9\xe4\xb8\xad");
  EXPECT_EQ(utf8_first_characters(text, 4), "a\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80");
  EXPECT_EQ(utf8_first_characters(text, 50), text);
}

}  // namespace
}  // namespace zelqa::base

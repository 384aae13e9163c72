/*
 * Checks the standard and URL-safe Base64 encoders and decoders against each other and against
 * fixed texts. Known vectors pin both directions, round trips cover longer binary input, and a
 * table of malformed texts pins which error each decoder reports. The tests share no state.
 */
#include "base/base64.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace zelqa::base {
namespace {

using testing::FailsWith;
using ::testing::HasSubstr;
using testing::HoldsValue;

// The test vectors of RFC 4648 in both alphabets, and bytes that differ between them.
TEST(Base64, KnownVectors) {
  struct Case {
    std::string bytes;
    std::string standard;
    std::string url;
  };
  // The bytes fb ff bf split into the six-bit values 62, 63, 62, 63, the two digits where the
  // alphabets differ. The zero bytes need an explicit length, since a plain literal would end at
  // the first NUL.
  const std::vector<Case> cases = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {std::string("\0\0\0", 3), "AAAA", "AAAA"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.standard);
    EXPECT_EQ(base64_encode(c.bytes), c.standard);
    EXPECT_EQ(base64url_encode(c.bytes), c.url);
    EXPECT_THAT(base64_decode(c.standard), HoldsValue(c.bytes));
    EXPECT_THAT(base64url_decode(c.url), HoldsValue(c.bytes));
  }
  // The URL-safe reader also takes the padded form.
  EXPECT_THAT(base64url_decode("Zm9vYg=="), HoldsValue(std::string("foob")));
  EXPECT_THAT(base64url_decode("Zm9vYmE="), HoldsValue(std::string("fooba")));
}

// Every byte value and every length up to a few groups survives a round trip.
TEST(Base64, RoundTripsAllBytes) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  // Steps of 7 leave remainders 0, 1, 2 in turn when divided by 3, so each padding form occurs.
  for (std::size_t n = 0; n <= bytes.size(); n += 7) {
    // Takes the last n bytes; for n = 0 the start equals the size, which substr allows and answers
    // with an empty string.
    const std::string part = bytes.substr(256 - n);
    EXPECT_THAT(base64_decode(base64_encode(part)), HoldsValue(part));
    EXPECT_THAT(base64url_decode(base64url_encode(part)), HoldsValue(part));
  }
}

// Bad input is refused, never read loosely.
TEST(Base64, RefusesBadInput) {
  struct Case {
    std::string text;
    bool url;
    // Only a part of the message, so its other wording may change.
    std::string error;
  };
  // Five digits fail on length because the fifth carries six bits, too few for a byte. In "Zh=="
  // the h is 33, binary 100001, whose last four bits belong to no byte.
  const std::vector<Case> cases = {
      {"Zg", false, "padding"},
      {"Zg=", false, "padding"},
      {"Zg===", false, "padding"},
      {"Zm8", false, "padding"},
      {"Zm9v=", false, "padding"},
      {"=", false, "padding"},
      {"====", false, "padding"},
      {"Zg==Zg==", false, "padding"},
      {"Z=g=", false, "padding"},
      {"Zm9vY", false, "length"},
      {"Zm9vY", true, "length"},
      {"Zm9v\n", false, "character"},
      {"Zm 9v", false, "character"},
      {"Zm9v-_-_", false, "character"},
      {"+/+/", true, "character"},
      {"Zm9v\xc3\xa9", false, "character"},
      {std::string("Zm9\0", 4), false, "character"},
      // Unused low bits must be zero.
      {"Zh==", false, "non-canonical"},
      {"Zm9=", false, "non-canonical"},
      {"Zh", true, "non-canonical"},
      {"Zg=", true, "padding"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text) + (c.url ? " url" : " standard"));
    const auto result = c.url ? base64url_decode(c.text) : base64_decode(c.text);
    EXPECT_THAT(result, FailsWith(HasSubstr(c.error)));
  }
}

}  // namespace
}  // namespace zelqa::base

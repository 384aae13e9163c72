#include "base/time_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace zelqa::base {
namespace {

using testing::FailsWith;
using ::testing::HasSubstr;
using testing::HoldsValue;
using testing::Succeeds;

// Unix times are written as UTC texts, across epoch, leap days and the ends of
// the four-digit years.
TEST(TimeText, FormatsSecondsAndMilliseconds) {
  struct Case {
    std::int64_t seconds;
    std::string text;
  };
  const std::vector<Case> cases = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {1709251199, "2024-02-29T23:59:59Z"},
      {1704067200, "2024-01-01T00:00:00Z"},
      {4102444800, "2100-01-01T00:00:00Z"},
      {kEarliestTextTime, "0000-01-01T00:00:00Z"},
      {kLatestTextTime, "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_rfc3339(c.seconds), c.text);
    EXPECT_THAT(parse_rfc3339(c.text), HoldsValue(c.seconds));
  }
  EXPECT_EQ(format_rfc3339_ms(1704067200123), "2024-01-01T00:00:00.123Z");
  EXPECT_EQ(format_rfc3339_ms(5), "1970-01-01T00:00:00.005Z");
  // Before the epoch the fraction still counts forward from the whole second.
  EXPECT_EQ(format_rfc3339_ms(-1), "1969-12-31T23:59:59.999Z");
  EXPECT_THAT(parse_rfc3339_ms("1969-12-31T23:59:59.999Z"), HoldsValue(-1));
}

// Every day of every month of a span of years, leap and common, survives a
// round trip through the text.
TEST(TimeText, RoundTripsEveryDay) {
  for (std::int64_t t = -86400LL * 366 * 3; t < 86400LL * 366 * 60; t += 86400 + 3661) {
    const std::string text = format_rfc3339(t);
    ASSERT_THAT(parse_rfc3339(text), HoldsValue(t)) << text;
  }
}

// The forms that peers send are read: "T", "t" or a space, "Z", "z" or an
// offset, any fraction; fractions are dropped towards the past.
TEST(TimeText, ParsesAcceptedForms) {
  struct Case {
    std::string text;
    std::int64_t seconds;
    std::int64_t ms;
  };
  const std::vector<Case> cases = {
      {"2024-05-06T07:08:09Z", 1714979289, 1714979289000},
      {"2024-05-06t07:08:09z", 1714979289, 1714979289000},
      {"2024-05-06 07:08:09Z", 1714979289, 1714979289000},
      {"2024-05-06T15:08:09+08:00", 1714979289, 1714979289000},
      {"2024-05-05T23:08:09-08:00", 1714979289, 1714979289000},
      {"2024-05-06T07:08:09+00:00", 1714979289, 1714979289000},
      {"2024-05-06T07:08:09-00:00", 1714979289, 1714979289000},
      {"2024-05-06T07:08:09.5Z", 1714979289, 1714979289500},
      {"2024-05-06T07:08:09.12Z", 1714979289, 1714979289120},
      {"2024-05-06T07:08:09.999999999Z", 1714979289, 1714979289999},
      {"2024-05-06T07:08:09.1234567+08:00", 1714950489, 1714950489123},
      // An offset carries the date across midnight and the year's end.
      {"2024-01-01T07:30:00+08:00", 1704065400, 1704065400000},
      {"2023-12-31T23:30:00-01:00", 1704069000, 1704069000000},
      // Before 1970 the result is negative; callers decide whether that counts.
      {"1969-12-31T23:59:59.5Z", -1, -500},
      // A leap second reads as the second that follows.
      {"2016-12-31T23:59:60Z", 1483228800, 1483228800000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(parse_rfc3339(c.text), HoldsValue(c.seconds));
    EXPECT_THAT(parse_rfc3339_ms(c.text), HoldsValue(c.ms));
  }
}

// Texts without a zone, with impossible dates or times, or with anything
// around the date-time are refused.
TEST(TimeText, RefusesInvalidTexts) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"2024-01-02T08:00:00", "without a time zone"},
      {"2024-02-30T00:00:00Z", "impossible date"},
      {"2023-02-29T00:00:00Z", "impossible date"},
      {"1900-02-29T00:00:00Z", "impossible date"},
      {"2024-04-31T00:00:00Z", "impossible date"},
      {"2024-13-01T00:00:00Z", "impossible date"},
      {"2024-00-10T00:00:00Z", "impossible date"},
      {"2024-01-00T00:00:00Z", "impossible date"},
      {"2024-01-01T24:00:00Z", "impossible time"},
      {"2024-01-01T23:60:00Z", "impossible time"},
      {"2024-01-01T23:59:61Z", "impossible time"},
      {"2024-01-01T00:00:00+24:00", "impossible time zone"},
      {"2024-01-01T00:00:00+05:60", "impossible time zone"},
      {"2024-01-01", "not an RFC 3339"},
      {"2024-01-01T00:00Z", "not an RFC 3339"},
      {"2024-1-01T00:00:00Z", "not an RFC 3339"},
      {"24-01-01T00:00:00Z", "not an RFC 3339"},
      {"2024-01-01X00:00:00Z", "not an RFC 3339"},
      {"2024-01-01T00:00:00.Z", "not an RFC 3339"},
      {"2024-01-01T00:00:00,5Z", "without a time zone"},
      {"2024-01-01T00:00:00+0800", "not an RFC 3339"},
      {"2024-01-01T00:00:00+08", "not an RFC 3339"},
      {"2024-01-01T00:00:00ZZ", "not an RFC 3339"},
      {" 2024-01-01T00:00:00Z", "not an RFC 3339"},
      {"2024-01-01T00:00:00Z ", "not an RFC 3339"},
      {"+2024-01-01T00:00:00Z", "not an RFC 3339"},
      {"２０２４-01-01T00:00:00Z", "not an RFC 3339"},
      {"", "not an RFC 3339"},
      {"1714979289", "not an RFC 3339"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(parse_rfc3339(c.text), FailsWith(HasSubstr(c.error)));
    EXPECT_THAT(parse_rfc3339_ms(c.text), FailsWith(HasSubstr(c.error)));
  }
}

// An instant that a leap second or an offset carries past either end of the
// four-digit years is refused, so whatever the reader accepts the writer can
// write; the ends themselves still read.
TEST(TimeText, RefusesInstantsOutsideTheTextRange) {
  const std::vector<std::string> outside = {
      "9999-12-31T23:59:60Z",
      "9999-12-31T23:59:60.999Z",
      "9999-12-31T23:59:59-00:01",
      "9999-12-31T23:30:00-23:59",
      "0000-01-01T00:00:00+00:01",
      "0000-01-01T23:58:59+23:59",
  };
  for (const auto& text : outside) {
    SCOPED_TRACE(text);
    EXPECT_THAT(parse_rfc3339(text), FailsWith(HasSubstr("outside the years 0000 to 9999")));
    EXPECT_THAT(parse_rfc3339_ms(text), FailsWith(HasSubstr("outside the years 0000 to 9999")));
  }
  const std::vector<std::string> inside = {
      "9999-12-31T23:59:59.999Z", "9999-12-31T23:59:60+00:01", "9999-12-31T23:59:59+23:59",
      "0000-01-01T00:00:00-00:00", "0000-01-01T23:59:00+23:59", "0000-01-01T00:00:00-23:59",
  };
  for (const auto& text : inside) {
    SCOPED_TRACE(text);
    const auto seconds = parse_rfc3339(text);
    ASSERT_THAT(seconds, Succeeds());
    EXPECT_THAT(parse_rfc3339(format_rfc3339(*seconds)), HoldsValue(*seconds));
    const auto ms = parse_rfc3339_ms(text);
    ASSERT_THAT(ms, Succeeds());
    EXPECT_THAT(parse_rfc3339_ms(format_rfc3339_ms(*ms)), HoldsValue(*ms));
  }
}

// Formatting a time that has no four-digit year is a bug of the caller.
TEST(TimeTextDeathTest, FormatOutsideRangeAborts) {
  EXPECT_DEATH((void)format_rfc3339(kLatestTextTime + 1), "four-digit years");
  EXPECT_DEATH((void)format_rfc3339(kEarliestTextTime - 1), "four-digit years");
}

}  // namespace
}  // namespace zelqa::base

/*
 * Converts between Unix times and RFC 3339 texts with integer arithmetic alone. Writing splits a
 * time into whole days and the seconds within the day, then turns the days into a date. Reading
 * goes through one parser that takes the fields off a cursor, checks their ranges, applies the
 * zone offset and checks the resulting instant. The two public readers differ just in whether they
 * keep the milliseconds.
 */
#include "base/time_text.h"

#include <fmt/format.h>

#include "base/ascii.h"

namespace zelqa::base {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so that the leap day is the last of its year; January and
  // February belong to the year before.
  y -= m <= 2;
  // Division rounds towards zero, so negative years are shifted to round down: year -1 falls in
  // era -1 and `yoe` is 399, within 0..399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // With March as month 0, (153 * month + 2) / 5 is the number of days before the month: 31 for
  // April, 61 for May.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

constexpr Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // The leap days are taken out before the division, or the last day of a leap year would count
  // into the next one: day 1460 becomes 1459, which is still year 3.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // The inverse of the month formula: day 30 gives 152 / 153 = 0, March, and day 31 gives 157 /
  // 153 = 1, April.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

// These tie the header's range constants to the algorithm, so a change to either that breaks the
// match does not compile.
static_assert(days_from_civil(1970, 1, 1) == 0);
static_assert(days_from_civil(0, 1, 1) * kSecondsPerDay == kEarliestTextTime);
static_assert(days_from_civil(9999, 12, 31) * kSecondsPerDay + kSecondsPerDay - 1 ==
              kLatestTextTime);

constexpr bool is_leap_year(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

constexpr unsigned days_in_month(std::int64_t y, unsigned m) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

// Rounds down where plain division rounds towards zero: second -1 belongs to day -1, at second
// 86399 of 1969-12-31.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - (a % b != 0 && (a < 0) != (b < 0));
}

std::string format_seconds_part(std::int64_t unix_seconds) {
  ZELQA_ASSERT(unix_seconds >= kEarliestTextTime && unix_seconds <= kLatestTextTime,
               "a time outside the four-digit years has no RFC 3339 text");
  const std::int64_t days = floor_div(unix_seconds, kSecondsPerDay);
  const std::int64_t in_day = unix_seconds - days * kSecondsPerDay;
  const Civil date = civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", date.year, date.month, date.day,
                     in_day / 3600, in_day / 60 % 60, in_day % 60);
}

// A cursor over the text that reads fixed-width decimal fields.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // On failure neither the cursor nor `out` has changed.
  bool digits(std::size_t count, unsigned& out) {
    // The cursor stays within the text, so this subtraction cannot wrap.
    if (text_.size() - pos_ < count) return false;
    unsigned value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    pos_ += count;
    out = value;
    return true;
  }

  bool literal(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  bool at_digit() const { return pos_ < text_.size() && is_ascii_digit(text_[pos_]); }
  bool at_end() const { return pos_ == text_.size(); }
  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  void skip() { ++pos_; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

struct Instant {
  std::int64_t seconds;   // Unix seconds of the whole-second part
  unsigned milliseconds;  // 0..999, the fraction cut to milliseconds
};

Result<Instant> parse_instant(std::string_view text) {
  constexpr std::string_view kForm = "not an RFC 3339 date-time";
  Reader r(text);
  unsigned year, month, day, hour, minute, second;
  if (!r.digits(4, year) || !r.literal('-') || !r.digits(2, month) || !r.literal('-') ||
      !r.digits(2, day)) {
    return fail(std::string(kForm));
  }
  if (!r.literal('T') && !r.literal('t') && !r.literal(' ')) return fail(std::string(kForm));
  if (!r.digits(2, hour) || !r.literal(':') || !r.digits(2, minute) || !r.literal(':') ||
      !r.digits(2, second)) {
    return fail(std::string(kForm));
  }
  unsigned milliseconds = 0;
  if (r.literal('.')) {
    if (!r.at_digit()) return fail(std::string(kForm));
    int places = 0;
    for (; r.at_digit(); r.skip()) {
      // Later digits are passed over without counting, so ".1239" is 123 ms.
      if (places < 3) {
        milliseconds = milliseconds * 10 + static_cast<unsigned>(r.peek() - '0');
        ++places;
      }
    }
    // Fewer than three digits still count in milliseconds: ".5" is 500 ms.
    for (; places < 3; ++places) milliseconds *= 10;
  }
  std::int64_t offset_seconds = 0;
  if (!r.literal('Z') && !r.literal('z')) {
    int sign = 0;
    if (r.literal('+')) {
      sign = 1;
    } else if (r.literal('-')) {
      sign = -1;
    } else {
      return fail("date-time without a time zone");
    }
    unsigned offset_hour, offset_minute;
    if (!r.digits(2, offset_hour) || !r.literal(':') || !r.digits(2, offset_minute)) {
      return fail(std::string(kForm));
    }
    if (offset_hour > 23 || offset_minute > 59) return fail("impossible time zone offset");
    // The offset is how far local time is ahead of UTC, so it is subtracted below: 12:00 at
    // "+02:00" is 10:00 UTC.
    offset_seconds = sign * static_cast<std::int64_t>(offset_hour * 3600 + offset_minute * 60);
  }
  if (!r.at_end()) return fail(std::string(kForm));

  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) {
    return fail("impossible date");
  }
  if (hour > 23 || minute > 59 || second > 60) return fail("impossible time of day");
  const std::int64_t local =
      days_from_civil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  const std::int64_t utc = local - offset_seconds;
  // A leap second or an offset can carry a four-digit local time past the
  // ends of the four-digit years in UTC; such an instant has no text of its
  // own, so it is not read either.
  if (utc < kEarliestTextTime || utc > kLatestTextTime) {
    return fail("date-time outside the years 0000 to 9999 in UTC");
  }
  return Instant{utc, milliseconds};
}

}  // namespace

std::string format_rfc3339(std::int64_t unix_seconds) {
  return format_seconds_part(unix_seconds) + "Z";
}

std::string format_rfc3339_ms(std::int64_t unix_ms) {
  // Rounding down keeps the fraction at 0 to 999: -1 ms is second -1 and 999 ms.
  const std::int64_t seconds = floor_div(unix_ms, 1000);
  return fmt::format("{}.{:03}Z", format_seconds_part(seconds), unix_ms - seconds * 1000);
}

Result<std::int64_t> parse_rfc3339(std::string_view text) {
  TRY_ASSIGN(const Instant instant, parse_instant(text));
  return instant.seconds;
}

Result<std::int64_t> parse_rfc3339_ms(std::string_view text) {
  TRY_ASSIGN(const Instant instant, parse_instant(text));
  // The range check in parse_instant keeps this product far inside 64 bits.
  return instant.seconds * 1000 + instant.milliseconds;
}

}  // namespace zelqa::base

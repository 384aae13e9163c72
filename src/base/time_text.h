// UTC date-time texts: writing Unix times in the RFC 3339 form and reading the
// date-time texts that the hub and other peers send.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zelqa::base {

// The range of Unix times that has a four-digit-year text:
// 0000-01-01T00:00:00Z to 9999-12-31T23:59:59Z.
inline constexpr std::int64_t kEarliestTextTime = -62167219200;
inline constexpr std::int64_t kLatestTextTime = 253402300799;

// "YYYY-MM-DDTHH:MM:SSZ". The time must lie in [kEarliestTextTime, kLatestTextTime].
std::string format_rfc3339(std::int64_t unix_seconds);
// "YYYY-MM-DDTHH:MM:SS.mmmZ", for milliseconds in the same range.
std::string format_rfc3339_ms(std::int64_t unix_ms);

// Reads a date-time text: "YYYY-MM-DD", "T" (or "t" or a space), "HH:MM:SS", an
// optional fraction of any number of digits, then "Z" (or "z") or a numeric
// offset "+HH:MM" / "-HH:MM". A text without a zone, an impossible date or time,
// or anything else around it is refused. A leap second (":60") is read as the
// second that follows. An instant outside [kEarliestTextTime, kLatestTextTime]
// (a leap second or an offset past either end) is refused, so every result
// has a text of its own. The result is the Unix time in whole seconds, the
// fraction dropped (rounded towards the past).
Result<std::int64_t> parse_rfc3339(std::string_view text);
// The same, in whole milliseconds (further digits of the fraction dropped).
Result<std::int64_t> parse_rfc3339_ms(std::string_view text);

}  // namespace zelqa::base

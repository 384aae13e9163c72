// What both paths of the SSH runtime read from a request object.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

namespace zelqa::remote::connection::detail {

// max(t, 5) + 15, saturating.
inline std::uint64_t padded_deadline(std::uint64_t t) {
  const std::uint64_t budget = std::max<std::uint64_t>(t, 5);
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  return budget > kMax - 15 ? kMax : budget + 15;
}

// The request as one compact line. Bytes that are not UTF-8 cannot be JSON
// text, so they travel as U+FFFD rather than failing the exchange.
inline std::string compact_request(const nlohmann::json& request) {
  return request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// `seconds` deadline seconds of `second` each, held below what a clock's
// time point can add without overflowing.
inline std::chrono::milliseconds deadline_length(std::uint64_t seconds,
                                                 std::chrono::milliseconds second) {
  constexpr auto kLongest = std::chrono::milliseconds(std::chrono::hours(24 * 365 * 100));
  const auto unit = static_cast<std::uint64_t>(std::max<std::int64_t>(second.count(), 1));
  if (seconds > static_cast<std::uint64_t>(kLongest.count()) / unit) return kLongest;
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * unit));
}

}  // namespace zelqa::remote::connection::detail

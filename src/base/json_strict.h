// The strict JSON reader that every record reader goes through. nlohmann's own
// parser lets a repeated key overwrite the first, nests without bound and
// quietly skips a byte-order mark; stored records and peers' replies must not
// be read that loosely.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace zelqa::base {

struct JsonLimits {
  std::size_t max_depth = 128;
};

// Reads exactly one JSON value. Refuses invalid UTF-8 anywhere in the text
// (including a byte-order mark), a key given twice in one object, arrays and
// objects nested deeper than `max_depth`, and anything but white space after the
// value. The error is a short English diagnostic that never quotes the input
// beyond a repeated key's name.
Result<nlohmann::json> parse_json_strict(std::string_view text, const JsonLimits& limits = {});

// The text without one UTF-8 byte-order mark at its start, for the few files
// that other programs may write with one.
std::string_view skip_utf8_bom(std::string_view text);

// The value as a `T` when it is a JSON integer within T's range. A number read
// with a fraction or an exponent (1.0, 1e3) is not an integer, nor is a number
// beyond the 64-bit ranges, which the reader can only hold as a double.
template <std::integral T>
requires(!std::same_as<T, bool>) std::optional<T> json_integer(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (std::in_range<T>(n)) return static_cast<T>(n);
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (std::in_range<T>(n)) return static_cast<T>(n);
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace zelqa::base

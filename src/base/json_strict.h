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

#include "base/json_fields.h"
#include "base/result.h"

namespace zelqa::base {

struct JsonLimits {
  std::size_t max_depth = 128;
};

// What a key given twice in one object does.
enum class RepeatedKeys {
  Refuse,  // the text does not read
  // The text reads; the member becomes a discarded value, which every field
  // reader of json_fields.h refuses as "duplicate key". For readers whose
  // rules let a repeated key spoil only the field that holds it.
  Mark,
  // The text reads; of a key given twice the last value counts, as a web
  // page's JSON.parse reads it. For documents another program writes and reads
  // back that way.
  Last,
};

// Reads exactly one JSON value. Refuses invalid UTF-8 anywhere in the text
// (including a byte-order mark), a key given twice in one object (unless
// `repeated` says to mark it), arrays and objects nested deeper than
// `max_depth`, and anything but white space after the value. The error is a
// short English diagnostic that never quotes the input beyond a repeated key's
// name.
Result<nlohmann::json> parse_json_strict(std::string_view text, const JsonLimits& limits = {},
                                         RepeatedKeys repeated = RepeatedKeys::Refuse);

// The text without one UTF-8 byte-order mark at its start, for the few files
// that other programs may write with one.
std::string_view skip_utf8_bom(std::string_view text);

// The value as a `T` when it is a JSON integer within T's range. A number
// read with a fraction or an exponent (1.0, 1e3) is not an integer, nor is a
// number beyond the 64-bit ranges, which the reader can only hold as a double.
template <std::integral T>
requires(!std::same_as<T, bool>) std::optional<T> json_integer(const nlohmann::json& v) {
  auto n = read_integer<T>(v);
  if (!n) return std::nullopt;
  return *n;
}

}  // namespace zelqa::base

// Reading JSON objects field by field. Every reader of records, command
// arguments and peers' replies goes through here, so a bad field is reported
// the same way everywhere: the path of the first bad field from the value read
// ("mcpServers[2].env.PATH") and a mismatch text such as
// "invalid type: integer `5`, expected a string". Each carrier then maps the
// failure to its own user-facing text where one is fixed.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace zelqa::base {

// How a mismatch names a value: "null", "boolean `true`", "integer `-5`",
// "floating point `1.5`", "string \"a\"", "sequence", "map".
std::string describe_json_value(const nlohmann::json& value);
// "invalid type: <value>, expected <expected>".
std::string invalid_type_text(const nlohmann::json& value, std::string_view expected);
// "invalid value: <value>, expected <expected>": the right type, out of range.
std::string invalid_value_text(const nlohmann::json& value, std::string_view expected);

// The reason given for a member whose key the text held twice (see
// RepeatedKeys::Mark in json_strict.h).
inline constexpr std::string_view kRepeatedKeyReason = "duplicate key";

// Where a read failed: the path from the value read to the bad field (empty
// for the value itself) and what was wrong with it.
struct FieldError {
  std::string path;
  std::string reason;

  // "`<path>`: <reason>", or the reason alone for the value itself.
  std::string text() const;
  // The same failure seen from one level up: `name` is the member name or the
  // index ("[2]") under which the failed value sits.
  FieldError under(std::string_view name) &&;

  friend bool operator==(const FieldError&, const FieldError&) = default;
};

template <class T>
class [[nodiscard]] FieldResult : public std::expected<T, FieldError> {
 public:
  using std::expected<T, FieldError>::expected;
};

// Lenient looks at a reply whose other members do not matter: the member
// `name` of an object, or null when `value` is no object or lacks it.
const nlohmann::json& member_or_null(const nlohmann::json& value, std::string_view name);
// The member `name` of an object; nullptr when `value` is no object or lacks it.
const nlohmann::json* find_member(const nlohmann::json& value, std::string_view name);
// The member `name`, or `fallback` when `value` is no object or lacks it (a
// null member is kept).
nlohmann::json member_or(const nlohmann::json& value, std::string_view name,
                         nlohmann::json fallback);
// Whether the member `name` is the boolean true (anything else is false).
bool member_is_true(const nlohmann::json& value, std::string_view name);
// The member `name` when it is a string.
std::optional<std::string> member_string(const nlohmann::json& value, std::string_view name);
// The member `name` when it is a string, else `fallback` (an empty string
// member is kept).
std::string member_string_or(const nlohmann::json& value, std::string_view name,
                             std::string_view fallback = {});
// The member `name` in place when it is a string; nullptr otherwise. The
// ordered form points into the ordered value, never into a converted copy.
const std::string* member_text(const nlohmann::json& value, std::string_view name);
const std::string* member_text(const nlohmann::ordered_json& value, std::string_view name);
// The member `name` when it is a number of any kind.
std::optional<double> member_number(const nlohmann::json& value, std::string_view name);
// The member `name` when it is an integer that is not negative.
std::optional<std::uint64_t> member_unsigned(const nlohmann::json& value, std::string_view name);

inline std::unexpected<FieldError> field_fail(std::string reason) {
  return std::unexpected<FieldError>(FieldError{{}, std::move(reason)});
}

// The failure as one error text ("`<path>`: <reason>").
template <class T>
Result<T> to_result(FieldResult<T>&& read) {
  if (!read) return fail(read.error().text());
  if constexpr (std::is_void_v<T>) {
    return ok();
  } else {
    return std::move(read).value();
  }
}

// Readers of one value. Each refuses a value of another JSON type with the
// mismatch text; null is a value like any other.
FieldResult<std::string> read_string(const nlohmann::json& value);
FieldResult<bool> read_bool(const nlohmann::json& value);
// Any JSON number.
FieldResult<double> read_f64(const nlohmann::json& value);

namespace detail {
FieldResult<std::int64_t> read_signed(const nlohmann::json& value, std::int64_t min, std::int64_t max,
                                      std::string_view type_name);
FieldResult<std::uint64_t> read_unsigned(const nlohmann::json& value, std::uint64_t max,
                                         std::string_view type_name);
}  // namespace detail

// A whole number of T's width, named "u16", "i64", ... in the texts. A number
// out of range is "invalid value: integer `-1`, expected u32"; a fraction or
// an exponent (1.5, 1e3) is the wrong type.
template <std::integral T>
  requires(!std::same_as<T, bool>)
FieldResult<T> read_integer(const nlohmann::json& value) {
  static const std::string name = (std::is_signed_v<T> ? "i" : "u") + std::to_string(sizeof(T) * 8);
  if constexpr (std::is_signed_v<T>) {
    auto n = detail::read_signed(value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), name);
    if (!n) return std::unexpected(std::move(n).error());
    return static_cast<T>(*n);
  } else {
    auto n = detail::read_unsigned(value, std::numeric_limits<T>::max(), name);
    if (!n) return std::unexpected(std::move(n).error());
    return static_cast<T>(*n);
  }
}

// The result type of a value reader.
template <class Read>
using ReadValue = typename std::invoke_result_t<Read&, const nlohmann::json&>::value_type;

// Reads the value with `read`, first refusing a member whose key was given twice.
template <class Read>
FieldResult<ReadValue<Read>> read_value(const nlohmann::json& value, Read&& read) {
  if (value.is_discarded()) return field_fail(std::string(kRepeatedKeyReason));
  return read(value);
}

// An array whose every element reads with `read`; the first bad element is
// reported under its index. `expected` names the array in the mismatch text.
template <class Read>
FieldResult<std::vector<ReadValue<Read>>> read_list(const nlohmann::json& value, Read&& read,
                                                    std::string_view expected = "a sequence") {
  if (value.is_discarded()) return field_fail(std::string(kRepeatedKeyReason));
  if (!value.is_array()) return field_fail(invalid_type_text(value, expected));
  std::vector<ReadValue<Read>> items;
  items.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    auto item = read_value(value[i], read);
    if (!item) return std::unexpected(std::move(item).error().under("[" + std::to_string(i) + "]"));
    items.push_back(std::move(*item));
  }
  return items;
}

// An object whose every member value reads with `read`, by name in byte order.
template <class Read>
FieldResult<std::map<std::string, ReadValue<Read>>> read_map(const nlohmann::json& value, Read&& read,
                                                             std::string_view expected = "a map") {
  if (value.is_discarded()) return field_fail(std::string(kRepeatedKeyReason));
  if (!value.is_object()) return field_fail(invalid_type_text(value, expected));
  std::map<std::string, ReadValue<Read>> entries;
  for (const auto& [name, member] : value.items()) {
    auto item = read_value(member, read);
    if (!item) return std::unexpected(std::move(item).error().under(name));
    entries.emplace(name, std::move(*item));
  }
  return entries;
}

// The fields of one record: their names in declaration order, and how many
// of them an array form must hold at least (the array form lists the values
// in declaration order; nothing writes it).
struct RecordShape {
  std::string_view record;  // names the record in texts: "user", "McpServer"
  std::span<const std::string_view> fields;
  std::size_t array_minimum = 0;
};

// The members of one JSON object (or of a record's array form), read field by
// field. Keys are matched exactly; a key that is not asked for is never looked
// at. Failures name the field.
class FieldReader {
 public:
  // Reads the members of an object by name; a key given twice spoils only
  // its own member.
  static FieldResult<FieldReader> object(const nlohmann::json& value, std::string_view expected = "a map");
  // Reads the members of `value` when it is an object; any other value has
  // no members. For replies whose every field has a fallback.
  static FieldReader members_of(const nlohmann::json& value);
  // Reads a record from an object by name or from an array by position. An
  // object holding any key twice (marked by the strict reader) is refused,
  // also when the record does not define that key.
  static FieldResult<FieldReader> record(const nlohmann::json& value, const RecordShape& shape);

  // The member's value; nullptr when it is missing (also past the end of an
  // array form). A member given twice is found, and reads as a failure.
  const nlohmann::json* find(std::string_view name) const;

  // The member read with `read`; nothing when it is missing.
  template <class Read>
  FieldResult<std::optional<ReadValue<Read>>> field(std::string_view name, Read&& read) const {
    const nlohmann::json* value = find(name);
    if (value == nullptr) return std::optional<ReadValue<Read>>();
    auto read_one = read_value(*value, read);
    if (!read_one) return std::unexpected(std::move(read_one).error().under(name));
    return std::optional<ReadValue<Read>>(std::move(*read_one));
  }

  // A member that must be present: "missing field `<name>`" otherwise.
  template <class Read>
  FieldResult<ReadValue<Read>> required(std::string_view name, Read&& read) const {
    auto found = field(name, read);
    if (!found) return std::unexpected(std::move(found).error());
    if (!*found) return missing(name);
    return std::move(**found);
  }

  // A member that takes `fallback` when missing; null is read like any value.
  template <class Read>
  FieldResult<ReadValue<Read>> or_default(std::string_view name, Read&& read, ReadValue<Read> fallback) const {
    auto found = field(name, read);
    if (!found) return std::unexpected(std::move(found).error());
    if (!*found) return fallback;
    return std::move(**found);
  }

  // A member that may be absent: missing and null both read as nothing.
  template <class Read>
  FieldResult<std::optional<ReadValue<Read>>> nullable(std::string_view name, Read&& read) const {
    const nlohmann::json* value = find(name);
    if (value != nullptr && value->is_null()) return std::optional<ReadValue<Read>>();
    return field(name, read);
  }

  // Takes the member over `target` when it reads; a member that is missing
  // leaves `target` as it is. False when the member is there and does not
  // read (then `target` is unchanged too): for readers that let each key
  // keep its old value on its own.
  template <class Read, class T>
  bool take(std::string_view name, Read&& read, T& target) const {
    auto found = field(name, read);
    if (!found) return false;
    if (*found) target = std::move(**found);
    return true;
  }

  // "missing field `<name>`", reported at the field.
  static std::unexpected<FieldError> missing(std::string_view name);

 private:
  FieldReader(const nlohmann::json& value, std::span<const std::string_view> positions)
      : value_(&value), positions_(positions) {}

  const nlohmann::json* value_;
  std::span<const std::string_view> positions_;  // field names by position, for an array form
};

}  // namespace zelqa::base

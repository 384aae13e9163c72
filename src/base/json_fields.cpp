/*
 * Looks into parsed JSON in two ways. The lenient member functions share one lookup and turn a
 * missing or mistyped member into nothing, null or a fallback. The strict readers and FieldReader
 * return a FieldError instead, worded through describe_json_value. Such an error starts at the bad
 * value with an empty path, and each enclosing level adds its own name on the way out. Pointers,
 * references and FieldReader point into the caller's JSON, which must outlive them.
 */
#include "base/json_fields.h"

#include <fmt/format.h>

namespace zelqa::base {
namespace {

using nlohmann::json;

// A float always shows that it is one: 1 becomes "1.0".
std::string float_text(double number) {
  std::string text = fmt::format("{}", number);
  // Text made only of digits and a minus sign would pass for an integer, so "-3" becomes "-3.0";
  // "1.5" and "1e+20" hold other characters and stay as they are.
  if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string describe_json_value(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case json::value_t::number_float:
      return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case json::value_t::string:
      // With the default handler, dump throws on invalid UTF-8; replacing the bad bytes keeps the
      // building of an error text from failing itself.
      return "string " + value.dump(-1, ' ', false, json::error_handler_t::replace);
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    // Binary and discarded values end here.
    default:
      return "value";
  }
}

const json& member_or_null(const json& value, std::string_view name) {
  // Static because a reference to it is returned and must stay valid after the call.
  static const json kNull;
  const json* member = find_member(value, name);
  return member != nullptr ? *member : kNull;
}

const json* find_member(const json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

json member_or(const json& value, std::string_view name, json fallback) {
  const json* member = find_member(value, name);
  return member != nullptr ? *member : std::move(fallback);
}

bool member_is_true(const json& value, std::string_view name) {
  const json& member = member_or_null(value, name);
  // The type test comes first because get<bool> throws on a value of another type.
  return member.is_boolean() && member.get<bool>();
}

std::optional<std::string> member_string(const json& value, std::string_view name) {
  const json& member = member_or_null(value, name);
  if (!member.is_string()) return std::nullopt;
  return member.get<std::string>();
}

std::string member_string_or(const json& value, std::string_view name, std::string_view fallback) {
  const std::string* text = member_text(value, name);
  return text != nullptr ? *text : std::string(fallback);
}

const std::string* member_text(const json& value, std::string_view name) {
  // get_ptr gives nullptr for any value that is not a string, so the shared null of a missing
  // member needs no test of its own.
  return member_or_null(value, name).get_ptr<const std::string*>();
}

const std::string* member_text(const nlohmann::ordered_json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(std::string(name));
  return it == value.end() ? nullptr : it->get_ptr<const std::string*>();
}

std::optional<double> member_number(const json& value, std::string_view name) {
  const json& member = member_or_null(value, name);
  if (!member.is_number()) return std::nullopt;
  return member.get<double>();
}

std::optional<std::uint64_t> member_unsigned(const json& value, std::string_view name) {
  const json& member = member_or_null(value, name);
  // is_number_integer is true for unsigned numbers as well, so these go first: 9223372036854775808
  // read as int64_t would come out negative and be refused.
  if (member.is_number_unsigned()) return member.get<std::uint64_t>();
  if (member.is_number_integer() && member.get<std::int64_t>() >= 0) return member.get<std::uint64_t>();
  return std::nullopt;
}

std::string invalid_type_text(const json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected);
}

std::string invalid_value_text(const json& value, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe_json_value(value), expected);
}

std::string FieldError::text() const {
  if (path.empty()) return reason;
  return fmt::format("`{}`: {}", path, reason);
}

// Paths grow from the inside out: "PATH" under "env" gives "env.PATH", under "[2]" gives
// "[2].env.PATH", and under "mcpServers" gives "mcpServers[2].env.PATH". An index follows its name
// without a dot.
FieldError FieldError::under(std::string_view name) && {
  if (path.empty()) {
    path = std::string(name);
  } else if (path.starts_with('[')) {
    path.insert(0, name);
  } else {
    path = fmt::format("{}.{}", name, path);
  }
  return std::move(*this);
}

FieldResult<std::string> read_string(const json& value) {
  if (!value.is_string()) return field_fail(invalid_type_text(value, "a string"));
  return value.get<std::string>();
}

FieldResult<bool> read_bool(const json& value) {
  if (!value.is_boolean()) return field_fail(invalid_type_text(value, "a boolean"));
  return value.get<bool>();
}

FieldResult<double> read_f64(const json& value) {
  if (!value.is_number()) return field_fail(invalid_type_text(value, "f64"));
  return value.get<double>();
}

namespace detail {

// Expects `min` at or below zero and `max` at or above it, since the unsigned branch checks only
// the upper bound. A number out of range falls through to the last return: for i8, 127 is read,
// 200 and -129 are invalid values, and 1.5 is an invalid type.
FieldResult<std::int64_t> read_signed(const json& value, std::int64_t min, std::int64_t max,
                                      std::string_view type_name) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    // Compared as unsigned, so that a number above the int64_t range cannot wrap to a negative one
    // and pass.
    if (n <= static_cast<std::uint64_t>(max)) return static_cast<std::int64_t>(n);
  } else if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n >= min && n <= max) return n;
  } else {
    return field_fail(invalid_type_text(value, type_name));
  }
  return field_fail(invalid_value_text(value, type_name));
}

FieldResult<std::uint64_t> read_unsigned(const json& value, std::uint64_t max, std::string_view type_name) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n <= max) return n;
  } else if (value.is_number_integer()) {
    // A value built in code as a signed number may still fit.
    const auto n = value.get<std::int64_t>();
    // The sign is tested before the cast, which would turn -1 into 18446744073709551615 and let it
    // pass for u64.
    if (n >= 0 && static_cast<std::uint64_t>(n) <= max) return static_cast<std::uint64_t>(n);
  } else {
    return field_fail(invalid_type_text(value, type_name));
  }
  return field_fail(invalid_value_text(value, type_name));
}

}  // namespace detail

FieldResult<FieldReader> FieldReader::object(const json& value, std::string_view expected) {
  // A discarded value is not an object either, so this test must come first for the repeated key
  // to be named as the reason.
  if (value.is_discarded()) return field_fail(std::string(kRepeatedKeyReason));
  if (!value.is_object()) return field_fail(invalid_type_text(value, expected));
  return FieldReader(value, {});
}

FieldReader FieldReader::members_of(const json& value) {
  // Static because the reader keeps a pointer to it.
  static const json kNoMembers = json::object();
  return FieldReader(value.is_object() ? value : kNoMembers, {});
}

FieldResult<FieldReader> FieldReader::record(const json& value, const RecordShape& shape) {
  if (value.is_discarded()) return field_fail(std::string(kRepeatedKeyReason));
  if (value.is_object()) {
    // A record refuses any key given twice, also one it does not define.
    for (const auto& [name, member] : value.items()) {
      // items() walks the keys in sorted order, so of several repeated keys the first by name is
      // reported, not the first in the text.
      if (member.is_discarded()) return std::unexpected(FieldError{name, std::string(kRepeatedKeyReason)});
    }
    return FieldReader(value, shape.fields);
  }
  if (value.is_array()) {
    const std::size_t count = shape.fields.size();
    // With three fields and a minimum of two, one value reports the second field as missing, two
    // or three are accepted, and four are refused with the allowed range. The minimum must not
    // exceed the number of fields, because the array's size is used as an index into them.
    if (value.size() < shape.array_minimum || value.size() > count) {
      if (shape.array_minimum == count) {
        return field_fail(fmt::format("{} as an array needs exactly {} values, not {}", shape.record, count,
                                      value.size()));
      }
      // Too short means a required field is missing; name the first one.
      if (value.size() < shape.array_minimum) return missing(shape.fields[value.size()]);
      return field_fail(fmt::format("{} as an array needs {} to {} values, not {}", shape.record,
                                    shape.array_minimum, count, value.size()));
    }
    return FieldReader(value, shape.fields);
  }
  return field_fail(invalid_type_text(value, fmt::format("{} as an object or an array", shape.record)));
}

const json* FieldReader::find(std::string_view name) const {
  if (value_->is_array()) {
    for (std::size_t i = 0; i < positions_.size(); ++i) {
      // A known field beyond the end of a shorter array counts as missing, just like an absent
      // object member.
      if (positions_[i] == name) return i < value_->size() ? &(*value_)[i] : nullptr;
    }
    return nullptr;
  }
  const auto it = value_->find(name);
  return it == value_->end() ? nullptr : &*it;
}

std::unexpected<FieldError> FieldReader::missing(std::string_view name) {
  // The path stays empty and the name goes into the reason, so a caller's under() adds only the
  // enclosing record: "`user`: missing field `name`".
  return field_fail(fmt::format("missing field `{}`", name));
}

}  // namespace zelqa::base

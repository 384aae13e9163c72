#include "command/command_args.h"

#include <fmt/format.h>

namespace zelqa::command {
namespace {

// A float always shows that it is one: 1 becomes "1.0".
std::string float_text(double number) {
  std::string text = fmt::format("{}", number);
  if (text.find_first_not_of("-0123456789") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string describe_json_value(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", float_text(value.get<double>()));
    case nlohmann::json::value_t::string:
      return "string " + value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

std::string invalid_type_text(const nlohmann::json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected);
}

std::string argument_error_text(std::string_view command, std::string_view key,
                                std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

base::Result<std::string> ArgDecoder<std::string>::decode(nlohmann::json& value) {
  if (!value.is_string()) return base::fail(invalid_type_text(value, "a string"));
  return std::move(value.get_ref<std::string&>());
}

base::Result<bool> ArgDecoder<bool>::decode(nlohmann::json& value) {
  if (!value.is_boolean()) return base::fail(invalid_type_text(value, "a boolean"));
  return value.get<bool>();
}

base::Result<double> ArgDecoder<double>::decode(nlohmann::json& value) {
  if (!value.is_number()) return base::fail(invalid_type_text(value, "f64"));
  return value.get<double>();
}

base::Result<shell::Channel> open_channel_argument(const nlohmann::json& value, const Responder* respond) {
  if (respond == nullptr) return base::fail(invalid_type_text(value, "a channel"));
  return respond->channel(value);
}

namespace detail {

base::Result<std::int64_t> decode_signed(const nlohmann::json& value, std::int64_t min,
                                         std::int64_t max, std::string_view type_name) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n <= static_cast<std::uint64_t>(max)) return static_cast<std::int64_t>(n);
  } else if (value.is_number_integer()) {
    const auto n = value.get<std::int64_t>();
    if (n >= min && n <= max) return n;
  } else {
    return base::fail(invalid_type_text(value, type_name));
  }
  return base::fail(
      fmt::format("invalid value: {}, expected {}", describe_json_value(value), type_name));
}

base::Result<std::uint64_t> decode_unsigned(const nlohmann::json& value, std::uint64_t max,
                                            std::string_view type_name) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n <= max) return n;
  } else if (value.is_number_integer()) {
    // A value built in code as a signed number may still fit.
    const auto n = value.get<std::int64_t>();
    if (n >= 0 && static_cast<std::uint64_t>(n) <= max) return static_cast<std::uint64_t>(n);
  } else {
    return base::fail(invalid_type_text(value, type_name));
  }
  return base::fail(
      fmt::format("invalid value: {}, expected {}", describe_json_value(value), type_name));
}

}  // namespace detail

}  // namespace zelqa::command

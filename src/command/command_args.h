// Taking a command's arguments out of the call's JSON object by key. A
// missing key and a value of the wrong type each give the bridge's standard
// argument error, which names the key and the command.
//
// A type becomes an argument type by a specialisation of ArgDecoder next to
// the type (records, channels):
//   template <> struct ArgDecoder<Draft> {
//     static base::Result<Draft> decode(nlohmann::json& value);  // may move from value
//   };
// whose error text describes the mismatch, such as
// "invalid type: integer `5`, expected a string".
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "command/command_call.h"
#include "base/result.h"
#include "shell/responder.h"

namespace zelqa::command {

template <class T>
struct ArgDecoder;

// An argument whose value may be absent: a missing key or null gives the
// empty value instead of an error.
template <class T>
inline constexpr bool kArgMayBeAbsent = false;
template <class T>
inline constexpr bool kArgMayBeAbsent<std::optional<T>> = true;

// How a mismatch names a value: "null", "boolean `true`", "integer `-5`",
// "floating point `1.5`", "string \"a\"", "sequence", "map".
std::string describe_json_value(const nlohmann::json& value);
// "invalid type: <value>, expected <expected>".
std::string invalid_type_text(const nlohmann::json& value, std::string_view expected);

// "invalid args `<key>` for command `<command>`: <reason>".
std::string argument_error_text(std::string_view command, std::string_view key,
                                std::string_view reason);
// "command <command> missing required key <key>".
std::string missing_key_reason(std::string_view command, std::string_view key);

template <>
struct ArgDecoder<std::string> {
  static base::Result<std::string> decode(nlohmann::json& value);
};

template <>
struct ArgDecoder<bool> {
  static base::Result<bool> decode(nlohmann::json& value);
};

template <>
struct ArgDecoder<double> {
  static base::Result<double> decode(nlohmann::json& value);
};

// Any JSON value, null included; only a missing key fails.
template <>
struct ArgDecoder<nlohmann::json> {
  static base::Result<nlohmann::json> decode(nlohmann::json& value) { return std::move(value); }
};

namespace detail {
base::Result<std::int64_t> decode_signed(const nlohmann::json& value, std::int64_t min,
                                         std::int64_t max, std::string_view type_name);
base::Result<std::uint64_t> decode_unsigned(const nlohmann::json& value, std::uint64_t max,
                                            std::string_view type_name);
}  // namespace detail

// Whole numbers of a fixed width: "u16", "i64", ... in the texts. A number
// out of range is "invalid value: integer `-1`, expected u32"; a fraction is
// the wrong type.
template <std::integral T>
  requires(!std::same_as<T, bool>)
struct ArgDecoder<T> {
  static base::Result<T> decode(nlohmann::json& value) {
    static const std::string name = (std::is_signed_v<T> ? "i" : "u") + std::to_string(sizeof(T) * 8);
    if constexpr (std::is_signed_v<T>) {
      TRY_ASSIGN(auto n, detail::decode_signed(value, std::numeric_limits<T>::min(),
                                               std::numeric_limits<T>::max(), name));
      return static_cast<T>(n);
    } else {
      TRY_ASSIGN(auto n, detail::decode_unsigned(value, std::numeric_limits<T>::max(), name));
      return static_cast<T>(n);
    }
  }
};

template <class T>
struct ArgDecoder<std::optional<T>> {
  static base::Result<std::optional<T>> decode(nlohmann::json& value) {
    if (value.is_null()) return std::optional<T>{};
    TRY_ASSIGN(auto inner, ArgDecoder<T>::decode(value));
    return std::optional<T>{std::move(inner)};
  }
};

// A JSON array; the first element that does not decode gives its reason.
template <class T>
struct ArgDecoder<std::vector<T>> {
  static base::Result<std::vector<T>> decode(nlohmann::json& value) {
    if (!value.is_array()) return base::fail(invalid_type_text(value, "a sequence"));
    std::vector<T> items;
    items.reserve(value.size());
    for (nlohmann::json& element : value) {
      TRY_ASSIGN(auto item, ArgDecoder<T>::decode(element));
      items.push_back(std::move(item));
    }
    return items;
  }
};

// A channel argument (`onEvent`) is opened through the call's responder: it
// is bound to the calling view. Without a responder there is no channel.
base::Result<shell::Channel> open_channel_argument(const nlohmann::json& value, const Responder* respond);

// Takes the argument `key` of `command` out of `args` (which may be moved
// from). A missing key, also when `args` is no object, is an error unless the
// argument may be absent.
template <class T>
base::Result<T> decode_argument(nlohmann::json& args, std::string_view command,
                                std::string_view key, const Responder* respond = nullptr) {
  nlohmann::json* value = nullptr;
  if (args.is_object()) {
    if (auto it = args.find(key); it != args.end()) value = &*it;
  }
  if (value == nullptr) {
    if constexpr (kArgMayBeAbsent<T>) {
      return T{};
    } else {
      return base::fail(argument_error_text(command, key, missing_key_reason(command, key)));
    }
  }
  auto decoded = [&] {
    if constexpr (std::is_same_v<T, shell::Channel>) {
      return open_channel_argument(*value, respond);
    } else {
      return ArgDecoder<T>::decode(*value);
    }
  }();
  if (!decoded) return base::fail(argument_error_text(command, key, decoded.error().message));
  return decoded;
}

}  // namespace zelqa::command

// Taking a command's arguments out of the call's JSON object by key. A
// missing key and a value of the wrong type each give the bridge's standard
// argument error, which names the key and the command (shell/invoke_arguments.h).
//
// A type becomes an argument type by a specialisation of ArgDecoder next to
// the type (records, channels):
//   template <> struct ArgDecoder<Draft> {
//     static base::FieldResult<Draft> decode(nlohmann::json& value);  // may move from value
//   };
// reading the value with the field reader of base/json_fields.h, whose
// mismatch text ("invalid type: integer `5`, expected a string") becomes the
// argument error's reason.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_fields.h"
#include "base/result.h"
#include "command/command_call.h"
#include "shell/invoke_arguments.h"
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

template <>
struct ArgDecoder<std::string> {
  static base::FieldResult<std::string> decode(nlohmann::json& value);
};

template <>
struct ArgDecoder<bool> {
  static base::FieldResult<bool> decode(nlohmann::json& value) { return base::read_bool(value); }
};

template <>
struct ArgDecoder<double> {
  static base::FieldResult<double> decode(nlohmann::json& value) { return base::read_f64(value); }
};

// Any JSON value, null included; only a missing key fails.
template <>
struct ArgDecoder<nlohmann::json> {
  static base::FieldResult<nlohmann::json> decode(nlohmann::json& value) { return std::move(value); }
};

// Whole numbers of a fixed width: "u16", "i64", ... in the texts.
template <std::integral T>
  requires(!std::same_as<T, bool>)
struct ArgDecoder<T> {
  static base::FieldResult<T> decode(nlohmann::json& value) { return base::read_integer<T>(value); }
};

template <class T>
struct ArgDecoder<std::optional<T>> {
  static base::FieldResult<std::optional<T>> decode(nlohmann::json& value) {
    if (value.is_null()) return std::optional<T>{};
    TRY_ASSIGN(auto inner, ArgDecoder<T>::decode(value));
    return std::optional<T>{std::move(inner)};
  }
};

// A JSON array; the first element that does not decode gives its reason.
// Elements are moved out, so the list is not read through base::read_list.
template <class T>
struct ArgDecoder<std::vector<T>> {
  static base::FieldResult<std::vector<T>> decode(nlohmann::json& value) {
    if (!value.is_array()) return base::field_fail(base::invalid_type_text(value, "a sequence"));
    std::vector<T> items;
    items.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
      auto item = ArgDecoder<T>::decode(value[i]);
      if (!item) return std::unexpected(std::move(item).error().under("[" + std::to_string(i) + "]"));
      items.push_back(std::move(*item));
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
  const shell::ArgumentSite site{command, key};
  nlohmann::json* value = shell::find_argument(args, key);
  if (value == nullptr) {
    if constexpr (kArgMayBeAbsent<T>) {
      return T{};
    } else {
      return shell::missing_argument(site);
    }
  }
  if constexpr (std::is_same_v<T, shell::Channel>) {
    auto channel = open_channel_argument(*value, respond);
    if (!channel) return base::fail(shell::argument_error_text(command, key, channel.error().message));
    return channel;
  } else if constexpr (std::is_same_v<T, std::optional<shell::Channel>>) {
    // A channel the page may leave out (or send as null).
    if (value->is_null()) return T{};
    auto channel = open_channel_argument(*value, respond);
    if (!channel) return base::fail(shell::argument_error_text(command, key, channel.error().message));
    return T{std::move(*channel)};
  } else {
    auto decoded = ArgDecoder<T>::decode(*value);
    if (!decoded) return shell::bad_argument(site, decoded.error());
    return std::move(*decoded);
  }
}

}  // namespace zelqa::command

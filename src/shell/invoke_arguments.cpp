/*
 * Finds one argument in a call's JSON object and words its errors; both error makers share one
 * outer text and differ only in the reason.
 */
#include "shell/invoke_arguments.h"

#include <fmt/format.h>

namespace zelqa::shell {
namespace {

template <class Json>
Json* find_member(Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  const auto it = args.find(key);
  // A key that holds JSON null gives a pointer to that null, so only an absent key counts as
  // missing.
  return it == args.end() ? nullptr : &*it;
}

}  // namespace

std::string argument_error_text(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key_reason(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

nlohmann::json* find_argument(nlohmann::json& args, std::string_view key) { return find_member(args, key); }

const nlohmann::json* find_argument(const nlohmann::json& args, std::string_view key) {
  return find_member(args, key);
}

std::unexpected<base::Error> missing_argument(const ArgumentSite& site) {
  // With command "p.open", key "path" and command_in_reason "open": "invalid args `path` for
  // command `p.open`: command open missing required key path".
  const std::string_view named = site.command_in_reason.empty() ? site.command : site.command_in_reason;
  return base::fail(argument_error_text(site.command, site.key, missing_key_reason(named, site.key)));
}

std::unexpected<base::Error> bad_argument(const ArgumentSite& site, const base::FieldError& error) {
  return base::fail(argument_error_text(site.command, site.key, error.reason));
}

}  // namespace zelqa::shell

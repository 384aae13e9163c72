// The invoke bridge's standard argument error, and taking one argument out of
// a call's argument object. The command table and the shell's own commands
// both answer through here, so a bad argument reads the same whoever owns the
// command.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json_fields.h"
#include "base/result.h"

namespace zelqa::shell {

// "invalid args `<key>` for command `<command>`: <reason>".
std::string argument_error_text(std::string_view command, std::string_view key, std::string_view reason);
// "command <command> missing required key <key>".
std::string missing_key_reason(std::string_view command, std::string_view key);

// The value of argument `key`; nullptr when it is missing, also when `args`
// is no object. Other keys are never looked at.
nlohmann::json* find_argument(nlohmann::json& args, std::string_view key);
const nlohmann::json* find_argument(const nlohmann::json& args, std::string_view key);

// Where an argument is read: the command as the page names it, and the name
// that the missing-key reason uses (the same unless a plug-in's command goes
// by its short name there).
struct ArgumentSite {
  std::string_view command;
  std::string_view key;
  std::string_view command_in_reason = {};
};

// The argument error for a missing key.
std::unexpected<base::Error> missing_argument(const ArgumentSite& site);
// The argument error for a value that did not read: the reader's mismatch
// text, without the path inside the value.
std::unexpected<base::Error> bad_argument(const ArgumentSite& site, const base::FieldError& error);

// The argument read with `read`; a missing key or a value that does not read
// gives the argument error.
template <class Read>
base::Result<base::ReadValue<Read>> read_argument(const nlohmann::json& args, const ArgumentSite& site,
                                                  Read&& read) {
  const nlohmann::json* value = find_argument(args, site.key);
  if (value == nullptr) return missing_argument(site);
  auto read_one = base::read_value(*value, read);
  if (!read_one) return bad_argument(site, read_one.error());
  return std::move(*read_one);
}

}  // namespace zelqa::shell

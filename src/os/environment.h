// The one guarded place where this process's environment is read and changed.
// Children get their environment from `environment_snapshot`, so a change made
// here reaches every child started afterwards.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelqa::os {

std::optional<std::string> get_env(std::string_view name);
void set_env(std::string_view name, std::string_view value);
void unset_env(std::string_view name);
// Reads a variable and removes it, so that no child inherits it.
std::optional<std::string> take_env(std::string_view name);
// "NAME=value" entries of the whole environment, as a child receives it.
std::vector<std::string> environment_snapshot();

}  // namespace zelqa::os

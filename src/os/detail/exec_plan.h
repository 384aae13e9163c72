// What a child is started with, prepared before the fork: its environment and
// the paths execve tries. Shared by every way this layer starts a program.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zelqa::os::detail {

using EnvOverrides = std::map<std::string, std::optional<std::string>, std::less<>>;

// This process's environment with `overrides` applied: a value sets the
// variable, nullopt removes it.
std::vector<std::string> child_environment(const EnvOverrides& overrides);

// Where execve is tried, in order: the program itself when it names a path,
// else each folder of the child's PATH (a default PATH when it has none).
std::vector<std::string> program_candidates(const std::string& program,
                                            const std::vector<std::string>& environment);

}  // namespace zelqa::os::detail

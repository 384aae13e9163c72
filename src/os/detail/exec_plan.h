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

// In a new child before its exec: handlers of this process make no sense
// there, so every handled signal, and SIGPIPE, goes back to its default, as if
// the child had been started from a shell. Async-signal-safe.
void reset_signal_handlers() noexcept;

// In the starter, once the child is started: reads the error pipe to its end
// and answers the errno that the child wrote there before it gave up, or 0
// when the pipe closed unread (the exec succeeded).
int read_exec_error(int error_pipe);

// In a new child before its exec: writes `error` to the parent's error pipe
// and exits 127. Async-signal-safe.
[[noreturn]] void report_and_exit(int error_pipe, int error) noexcept;

// In a new child before its exec: signals unblocked, then execve of each
// candidate in turn; when none starts, reports the most telling error (EACCES
// over a missing file) on the error pipe. Async-signal-safe.
[[noreturn]] void exec_candidates(const std::vector<const char*>& candidates, char* const* argv,
                                  char* const* envp, int error_pipe) noexcept;

}  // namespace zelqa::os::detail

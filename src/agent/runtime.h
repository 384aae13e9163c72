// The agent shell's run-time state and its stop that shutdown, sign-in and
// sign-out ask of the agent shell host.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "shell/window_shell.h"

namespace zelqa::agent {

inline constexpr const char* kDshStopped = "stopped";

// The agent shell's state, shared by the commands, the watchers and shutdown
// behind one lock. `state` is one of "stopped", "starting", "preparing",
// "launching", "running", "error".
class DshRuntime {
 public:
  std::string state() const;

 private:
  friend void dsh_shutdown(const std::shared_ptr<DshRuntime>& runtime, shell::WindowShell& shell);

  mutable std::mutex mutex_;
  std::string state_ = kDshStopped;
};

// A runtime that has not started: "stopped", no process.
std::shared_ptr<DshRuntime> new_dsh_runtime();

// Withdraws any attention request on window "main", ends the agent shell's
// process tree when one runs and leaves the state "stopped". Safe when the
// agent shell is not running; any thread.
void dsh_shutdown(const std::shared_ptr<DshRuntime>& runtime, shell::WindowShell& shell);

}  // namespace zelqa::agent

// The command table of the desktop: every subsystem's commands registered in
// one place, with the services each needs from the modules above it.
#pragma once

#include <atomic>
#include <memory>

#include "account/lifecycle.h"
#include "command/command_table.h"
#include "shell/window_shell.h"

namespace zelqa::desktop {

// The window shell, once it exists. The table is built before the shell, so
// the commands that need it look it up per call.
struct ShellCell {
  std::atomic<shell::WindowShell*> shell{nullptr};
};

// What pausing the running conversations can stop in this build.
account::PauseServices pause_services(std::shared_ptr<ShellCell> cell);

// Every command this build has, registered.
std::shared_ptr<command::CommandTable> build_command_table(std::shared_ptr<ShellCell> cell,
                                                             const std::string& version);

}  // namespace zelqa::desktop

// The window shell, once it exists. The command table and the session host
// are built before the shell, so what needs the shell looks it up per call.
#pragma once

#include <atomic>

#include "shell/window_shell.h"

namespace zelqa::desktop {

struct ShellCell {
  std::atomic<shell::WindowShell*> shell{nullptr};
};

}  // namespace zelqa::desktop

// The process plug-in: lets the page end the application with an exit code,
// or restart it (the new copy takes the data home once this one let go).
#pragma once

#include "shell/window_shell.h"

namespace zelqa::desktop {

inline constexpr const char* kProcessExitCommand = "plugin:process|exit";
inline constexpr const char* kProcessRestartCommand = "plugin:process|restart";

// Registers "exit" (argument `code`, a 32-bit integer) and "restart" as the
// shell's own commands.
void process_plugin(shell::WindowShell& shell);

}  // namespace zelqa::desktop

// The front end's own window buttons and the folder picker: `window_control`
// acts on window "main", `pick_folder` asks the user for a folder. Both only
// talk to the window shell and never block: they answer from the window
// thread once the shell has done what they asked.
#pragma once

#include <string_view>

#include "command/command_call.h"
#include "shell/window_shell.h"

namespace zelqa::app {

// Window thread: acts on window "main" by the exact action text: "minimize",
// "maximize" (a toggle: restores a maximised window, otherwise maximises),
// "close" (as its own close button). Any other text, a missing window and a
// failed operation do nothing.
void apply_window_action(shell::WindowShell& shell, std::string_view action);

// Any thread: applies `action` on the window thread, then answers null. The
// answer is null on every path, also when the shell drops the request.
void window_control(shell::WindowShell& shell, std::string action, command::Responder respond);

// Any thread: shows the folder dialog (no title, starting folder, owner or
// filters) and answers the chosen folder's path as text, or null when the
// user cancelled or the dialog went without an answer.
void pick_folder(shell::WindowShell& shell, command::Responder respond);

}  // namespace zelqa::app

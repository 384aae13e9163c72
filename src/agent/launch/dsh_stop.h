// Ending the agent shell: the stop that every stopping path of the program
// takes (the front end's stop, the restart, the main window's end, exit,
// sign-in and sign-out), and the end of the agent's whole process tree.
#pragma once

#include <memory>

#include "agent/launch/runtime.h"
#include "shell/window_shell.h"

namespace zelqa::agent::launch {

// Ends the agent's process tree (the job, then the tree below its process)
// and records "stopped" without `url` or `progress`, keeping `error` and
// `log`; emits the status, also when nothing ran. Does not wait for the
// threads that watched the process: they notice the empty slot and end.
void dsh_kill_tree(DshRuntime& runtime, shell::WindowShell& shell);

// Withdraws any attention request on window "main", waits for a launch under
// way (through the launch lock), then runs `dsh_kill_tree`. Nothing of it
// fails. Any thread; a null runtime only withdraws the request.
void dsh_shutdown(const std::shared_ptr<DshRuntime>& runtime, shell::WindowShell& shell);

// The front end's stop.
void stop_dsh(shell::WindowShell& shell, const std::shared_ptr<DshRuntime>& runtime);

}  // namespace zelqa::agent::launch

// The stops that keep the desktop's children and connections from outliving
// it: when the main window is destroyed, and again (with the company-model
// bridge and the single-instance lock) when the event loop has ended.
#pragma once

#include <functional>
#include <string>

#include "shell/shell_types.h"
#include "shell/window_shell.h"

namespace zelqa::desktop {

// The operations the two listeners call, each safe when what it stops is not
// running. The defaults are the subsystems' own; tests record the calls.
struct ShutdownSteps {
  std::function<void()> remote_connector_stop;
  std::function<void()> stop_education;
  // Called only while the application state is registered.
  std::function<void()> dsh_shutdown;
  std::function<void()> stop_company_llm;
  std::function<void()> release_instance_lock;
};

// The subsystems' stops, `dsh_shutdown` with the registered state's runtime.
ShutdownSteps default_shutdown_steps(shell::WindowShell& shell);

// The window-event listener: for window "main" only, focus wakes the
// recovery watcher (without waiting) and destruction stops the remote link,
// the education service and the agent shell, in that order.
void main_window_events(const ShutdownSteps& steps, const std::string& window_label, shell::WindowEvent event);

// The run-event handler for the end of the event loop: the remote link, the
// agent shell, the company-model bridge, the education service, then the
// single-instance lock. A restart starts the new copy only after this.
void run_event_handler(const ShutdownSteps& steps);

}  // namespace zelqa::desktop

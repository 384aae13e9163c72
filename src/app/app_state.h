// The one application state: registered once by the desktop's set-up hook,
// read by every command and hook afterwards, never replaced.
//
// The agent shell's runtime, the Python environment's status and the files
// server belong to subsystems above this module; they are held here as
// shared handles of types that this header only names, so the state can be
// handed to everyone without this module depending on them.
#pragma once

#include <memory>
#include <mutex>

#include "app/paths.h"
#include "records/settings.h"
#include "shell/shell_types.h"

namespace zelqa::agent {
class DshRuntime;
class FilesServer;
}  // namespace zelqa::agent
namespace zelqa::maintenance {
struct PyenvState;
}  // namespace zelqa::maintenance

namespace zelqa::app {

// Where the agent view stands inside window "main", as the page last said.
struct DshBounds {
  shell::Rect rect;
  bool visible = false;
};

struct AppState {
  // Read-only once registered.
  AppPaths paths;
  std::shared_ptr<agent::DshRuntime> dsh;
  std::shared_ptr<maintenance::PyenvState> pyenv;

  // Each behind its own lock; never hold one while taking the other.
  mutable std::mutex settings_mutex;
  records::Settings settings;
  mutable std::mutex dsh_bounds_mutex;
  DshBounds dsh_bounds;

  // Absent when the local files server did not start.
  std::shared_ptr<agent::FilesServer> files_server;
};

// Registers the state for the life of the process. True when this call
// registered it; a second registration is dropped.
bool register_app_state(std::shared_ptr<AppState> state);
// The registered state, or null before the set-up hook registered it.
std::shared_ptr<AppState> registered_app_state();

}  // namespace zelqa::app

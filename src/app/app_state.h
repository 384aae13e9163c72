// The one application state: registered once by the desktop's set-up hook,
// read by every command and hook afterwards, never replaced. It holds the
// account's paths, the settings and the Python environment's status; the
// agent's state is the agent host's (agent/agent_host.h).
//
// The Python environment's status belongs to a subsystem above this module;
// it is held here as a shared handle of a type that this header only names,
// so the state can be handed to everyone without this module depending on it.
#pragma once

#include <memory>
#include <mutex>

#include "app/paths.h"
#include "records/settings.h"

namespace zelqa::maintenance {
struct PyenvState;
}  // namespace zelqa::maintenance

namespace zelqa::app {

struct AppState {
  // Read-only once registered.
  AppPaths paths;
  std::shared_ptr<maintenance::PyenvState> pyenv;

  mutable std::mutex settings_mutex;
  records::Settings settings;
};

// Registers the state for the life of the process. True when this call
// registered it; a second registration is dropped.
bool register_app_state(std::shared_ptr<AppState> state);
// The registered state, or null before the set-up hook registered it.
std::shared_ptr<AppState> registered_app_state();

}  // namespace zelqa::app

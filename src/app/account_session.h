// The signed-in account's session in this process: the account's folders, its
// settings and the Python environment's status. The desktop's set-up builds
// one once the account's folders are known and hands it to the commands and
// hooks that need it; the agent's state is the agent host's
// (agent/agent_host.h).
//
// The Python environment's status belongs to a subsystem above this module;
// it is held here as a shared handle of a type that this header only names,
// so the session can be handed to everyone without this module depending on
// it.
#pragma once

#include <memory>
#include <mutex>

#include "app/paths.h"
#include "records/settings.h"

namespace zelqa::maintenance {
struct PyenvState;
}  // namespace zelqa::maintenance

namespace zelqa::app {

struct AccountSession {
  // Read-only once built.
  AppPaths paths;
  std::shared_ptr<maintenance::PyenvState> pyenv;

  mutable std::mutex settings_mutex;
  records::Settings settings;  // guarded by `settings_mutex`
};

}  // namespace zelqa::app

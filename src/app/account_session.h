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
#include <utility>

#include "app/paths.h"
#include "records/settings.h"

namespace zelqa::maintenance {
struct PyenvState;
}  // namespace zelqa::maintenance

namespace zelqa::app {

class AccountSession {
 public:
  // Set while the desktop builds the session, read-only once it is shared.
  AppPaths paths;
  std::shared_ptr<maintenance::PyenvState> pyenv;

  // The settings of the moment, as a copy.
  records::Settings settings() const {
    std::lock_guard lock(settings_mutex_);
    return settings_;
  }

  // Answers `read(settings)` under the settings lock: for a reader that needs
  // several values of one moment, or that must not interleave with a change.
  template <typename Read>
  auto read_settings(Read&& read) const {
    std::lock_guard lock(settings_mutex_);
    return std::forward<Read>(read)(std::as_const(settings_));
  }

  // Runs `change` on the settings under the lock, so that no two changes
  // interleave; answers what `change` answers.
  template <typename Change>
  auto update_settings(Change&& change) {
    std::lock_guard lock(settings_mutex_);
    return std::forward<Change>(change)(settings_);
  }

  void set_settings(records::Settings settings) {
    std::lock_guard lock(settings_mutex_);
    settings_ = std::move(settings);
  }

 private:
  mutable std::mutex settings_mutex_;
  records::Settings settings_;
};

}  // namespace zelqa::app

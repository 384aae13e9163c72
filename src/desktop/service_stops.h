// The services of the desktop that must not outlive a sign-in or the
// program (the remote link, the company-model bridge, the education service,
// the agent shell) and the single-instance lock: the one place that says how
// each is stopped. The sign-in and sign-out stops, the stops when the main
// window is destroyed and the stops at exit all go through it.
#pragma once

#include <memory>

#include "account/session_host.h"
#include "agent/launch/agent_host.h"
#include "desktop/shell_cell.h"

namespace zelqa::desktop {

class ServiceStops {
 public:
  virtual ~ServiceStops() = default;
  // Stops one service; does nothing when it does not run.
  virtual void stop(account::HostService service) = 0;
  // Gives up the single-instance lock so that a new copy can take it.
  virtual void release_instance_lock() = 0;
};

// The subsystems' own stops; the agent shell's with the agent host's runtime.
class DesktopServiceStops final : public ServiceStops {
 public:
  DesktopServiceStops(std::shared_ptr<ShellCell> cell, std::shared_ptr<agent::launch::AgentHost> agent);

  void stop(account::HostService service) override;
  void release_instance_lock() override;

 private:
  std::shared_ptr<ShellCell> cell_;
  std::shared_ptr<agent::launch::AgentHost> agent_;
};

}  // namespace zelqa::desktop

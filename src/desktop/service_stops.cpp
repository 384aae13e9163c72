/*
 * Maps each service to the stop function of its subsystem; the remote link and education stops
 * take no arguments, while the other two work on state held by the agent host.
 */
#include "desktop/service_stops.h"

#include <utility>

#include "agent/bridge/company_llm.h"
#include "agent/launch/dsh_stop.h"
#include "agent/launch/runtime.h"
#include "app/instance_lock.h"
#include "platform/remote_link.h"
#include "research/education_service.h"

namespace zelqa::desktop {

DesktopServiceStops::DesktopServiceStops(std::shared_ptr<ShellCell> cell, std::shared_ptr<agent::launch::AgentHost> agent)
    : cell_(std::move(cell)), agent_(std::move(agent)) {}

void DesktopServiceStops::stop(account::HostService service) {
  switch (service) {
    case account::HostService::remote_link:
      platform::remote_connector_stop();
      return;
    case account::HostService::company_model_bridge:
      if (agent_) agent::bridge::stop_company_llm(*agent_->company_llm());
      return;
    case account::HostService::education:
      research::stop_education();
      return;
    case account::HostService::agent_shell:
      // The shell is loaded once into a local, so the null check and the call see the same
      // pointer; without a shell or agent host the stop is skipped.
      if (auto* shell = cell_->shell.load(); shell != nullptr && agent_) agent::launch::dsh_shutdown(agent_->dsh(), *shell);
      return;
  }
}

// The app:: qualifier is needed: the bare name would find this method and recurse.
void DesktopServiceStops::release_instance_lock() { app::release_instance_lock(); }

}  // namespace zelqa::desktop

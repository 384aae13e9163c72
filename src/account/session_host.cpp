/*
 * Stops the same services as a successful pause, in the same order, but does not ask the agent to
 * save.
 */
#include "account/session_host.h"

namespace zelqa::account {

void stop_services_for_sign_in(SessionHost& host) {
  host.stop_service(HostService::remote_link);
  host.stop_service(HostService::company_model_bridge);
  host.stop_service(HostService::education);
  host.stop_service(HostService::agent_shell);
}

}  // namespace zelqa::account

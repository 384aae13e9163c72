#include "agent/recovery/recovery_services.h"

#include <utility>

#include "agent/recovery/recovery_request.h"
#include "agent/rpc/dsh_rpc_client.h"
#include "app/runtime_locations.h"
#include "billing/billing_dispatch.h"
#include "os/credential_store.h"
#include "remote/durable_execution.h"
#include "remote/personal_compute.h"
#include "remote/server_request.h"

namespace zelqa::agent::recovery {

RecoveryServices agent_recovery_services(std::shared_ptr<launch::DshRuntime> dsh) {
  RecoveryServices services;
  services.agent_url = [dsh] { return rpc::running_dsh_url(*dsh); };
  services.recovery_request = [dsh](const std::string& url, nlohmann::json request) {
    return recovery_request(*dsh, url, std::move(request));
  };
  services.clock = std::shared_ptr<base::Clock>(&base::SystemClock::instance(), [](base::Clock*) {});
  return services;
}

RecoveryServices desktop_recovery_services(std::shared_ptr<launch::DshRuntime> dsh,
                                           std::shared_ptr<account::AccountContext> account,
                                           std::shared_ptr<remote::SshRuntimePool> pool,
                                           std::shared_ptr<remote::ServerCommandLog> log) {
  RecoveryServices services = agent_recovery_services(std::move(dsh));
  services.account_refs = [account](const std::filesystem::path& root) {
    return account::hub_account_refs(*account, root);
  };
  services.hub_account = [account](const std::filesystem::path& root) {
    return account::current_hub_account(*account, root);
  };
  services.billing = billing::billing_dispatch;
  services.execution_calls_dir = remote::execution_calls_dir;
  services.execute_status_or_cancel = remote::execute_status_or_cancel;
  services.ssh_server_request = [pool, log](const std::filesystem::path& root, const std::filesystem::path& node,
                                            const std::filesystem::path& script, std::string_view server_id,
                                            std::string_view operation, std::string_view command,
                                            std::uint64_t timeout_seconds, bool selected_only,
                                            const nlohmann::json& extra) {
    const remote::ServerAccess access{os::credential_store(), *pool, *log};
    return remote::ssh_server_request(access, root, node, script, server_id, operation, command, timeout_seconds,
                                      selected_only ? remote::RequestActor::model : remote::RequestActor::application,
                                      extra);
  };
  services.personal_compute_operation = remote::personal_compute_operation;
  services.node_path = [] { return app::node_exe_path(); };
  services.client_script = [] { return app::runtime_component_dir("ssh") / "client.cjs"; };
  return services;
}

}  // namespace zelqa::agent::recovery

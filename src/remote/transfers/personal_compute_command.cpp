/*
 * Turns a server id, an action name and a JSON body into a call of the transfer functions, the
 * dispatch or the general personal-compute operation. Registration moves the services into one
 * shared object, which the command's handler hands to the router on each call. The router builds a
 * transfer context for that one call, compares the action with the names that have handlers of
 * their own, and passes whatever is left on as the user's operation.
 */
#include "remote/transfers/personal_compute_command.h"

#include <optional>
#include <string>
#include <utility>

#include "base/json_fields.h"
#include "remote/compute/personal_compute.h"
#include "remote/transfers/dispatch.h"

namespace zelqa::remote::transfers {

using nlohmann::json;

base::Result<json> personal_compute_setup_start(connection::Servers& servers,
                                                std::string_view server_id) {
  return compute::personal_compute_operation(servers, server_id, "setup_start",
                                             json{{"retry", true}}, false, std::nullopt);
}

base::Result<json> route_personal_compute_action(const PersonalComputeServices& services,
                                                 std::string_view server_id,
                                                 std::string_view action, const json& body) {
  connection::Servers& servers = *services.servers;
  // Holds references into the services, so it must not outlive this call. The empty runner
  // operation makes run_runner_operation fall back to the servers' own personal-compute operation.
  const TransferContext transfers{.servers = servers,
                                  .running = *services.running,
                                  .export_archive = services.export_archive,
                                  .runner_operation = {}};
  if (action == "transfers") return transfer_list(servers.home(), *services.running);
  if (action == "transfer_resume")
    return transfer_resume(transfers, base::member_string(body, "id").value_or(""));
  // A body without a text "target" means a copy to the desktop, since an absent target id is
  // stored as null in the record.
  if (action == "transfer")
    return transfer_start(transfers, server_id, base::member_string(body, "target"),
                          base::member_or_null(body, "source"));
  if (action == "install_environment") return personal_compute_setup_start(servers, server_id);
  // Without a list_archive function the action falls through to the last line and is answered by
  // the runner's operation alone.
  if (action == "analysis_archive" && services.list_archive)
    return services.list_archive(server_id, body);
  if (action == "schedule") {
    // The candidate servers: a list of texts, nothing else.
    const auto hosts = base::read_list(base::member_or_null(body, "hosts"), base::read_string);
    if (!hosts) return base::fail(std::string(kCandidatesInvalidText));
    return dispatch_schedule(DispatchContext{.transfer = transfers, .metrics = {}}, *hosts,
                             base::member_or_null(body, "spec"));
  }
  return compute::personal_compute_operation(servers, server_id, action, body, false, std::nullopt);
}

void register_personal_compute_command(command::CommandTable& table,
                                       PersonalComputeServices services) {
  ZELQA_ASSERT(services.servers && services.running,
               "personal compute needs the servers and the running operations");
  // One shared constant object lets the handler be copied without copying the services, and keeps
  // them alive as long as the handler exists.
  auto shared = std::make_shared<const PersonalComputeServices>(std::move(services));
  table.add("personal_compute",
            [shared](const command::CommandContext&, std::string id, std::string action,
                     json body) -> base::Result<json> {
              return route_personal_compute_action(*shared, id, action, body);
            });
}

}  // namespace zelqa::remote::transfers

/*
 * Registers two commands that pass an action and a JSON body to the cloud or the local memory
 * dispatcher and hand back its result. Both bodies share one constant copy of the services, which
 * keeps the account context and the agent runtime alive for as long as the table can run them. The
 * local body first needs the agent's running address, then the token it sends along.
 */
#include "knowledge/memory_commands.h"

#include <string>
#include <utility>

#include "agent/launch/runtime.h"
#include "agent/rpc/dsh_rpc_client.h"
#include "knowledge/local_memory.h"

namespace zelqa::knowledge {

using nlohmann::json;

void register_memory_commands(command::CommandTable& table, MemoryCommandServices services) {
  ZELQA_ASSERT(services.account != nullptr && services.agent != nullptr, "the memory commands need their services");
  const auto shared = std::make_shared<const MemoryCommandServices>(std::move(services));
  // A body that ends abnormally answers the command's own text, never a
  // half-done reply.
  table.add("cloud_memory",
            [shared](const command::CommandContext&, std::string action, json body) -> base::Result<json> {
              try {
                return cloud_memory_dispatch(*shared->account, shared->account_home, action, body, shared->cloud);
              } catch (...) {
                return base::fail(std::string(kCloudMemoryLostText));
              }
            });
  table.add("local_memory",
            [shared](const command::CommandContext&, std::string action, json body) -> base::Result<json> {
              // Nothing is sent while the agent is not running.
              auto url = agent::rpc::running_dsh_url(*shared->agent);
              if (!url) return base::fail(std::string(kAgentNotReadyText));
              // Address and token are asked for on each call, not at registration, so neither is
              // kept from an earlier agent run.
              const std::string token = shared->agent->memory_management_token();
              try {
                return local_memory_dispatch(local_memory_services(shared->account, shared->account_home, *url),
                                             token, action, body);
              } catch (...) {
                return base::fail(std::string(kLocalMemoryLostText));
              }
            });
}

}  // namespace zelqa::knowledge

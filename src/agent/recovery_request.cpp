/*
 * Sends a recovery request to the agent with the runtime's management token added.
 */
#include "agent/recovery_request.h"

#include <utility>

#include "agent/dsh_rpc_client.h"

namespace zelqa::agent {

base::Result<nlohmann::json> recovery_request(const DshRuntime& runtime, const std::string& url,
                                              nlohmann::json request) {
  // Setting a member on an array or text would throw, so such input becomes an empty object.
  if (!request.is_object()) request = nlohmann::json::object();
  request["managementToken"] = runtime.recovery_management_token();
  return dsh_rpc_call(url, kRecoveryMethod, kRequestKey, std::move(request));
}

}  // namespace zelqa::agent

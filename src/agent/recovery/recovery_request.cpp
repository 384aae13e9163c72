/*
 * Adds the runtime's token to a recovery request and passes it on as one RPC call.
 */
#include "agent/recovery/recovery_request.h"

#include <utility>

#include "agent/rpc/dsh_rpc_client.h"

namespace zelqa::agent::recovery {

base::Result<nlohmann::json> recovery_request(const launch::DshRuntime& runtime, const std::string& url,
                                              nlohmann::json request) {
  // The token is set as a member, which a JSON array or text would reject by throwing.
  if (!request.is_object()) request = nlohmann::json::object();
  request["managementToken"] = runtime.recovery_management_token();
  return rpc::dsh_rpc_call(url, kRecoveryMethod, rpc::kRequestKey, std::move(request));
}

}  // namespace zelqa::agent::recovery

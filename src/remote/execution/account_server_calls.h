// `ServerCalls` answered by one account's `Servers`: each call is the
// operation its comment in server_calls.h names. It lives here, above the
// personal-compute operations, so that `Servers` itself stays on the
// connection road and knows nothing of what runs over it.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "remote/connection/server_request.h"
#include "remote/connection/servers.h"
#include "remote/execution/server_calls.h"

namespace zelqa::remote::execution {

class AccountServerCalls final : public ServerCalls {
 public:
  explicit AccountServerCalls(std::shared_ptr<connection::Servers> servers);

  base::Result<nlohmann::json> request(const connection::ServerRequest& request) override;
  base::Result<std::optional<std::string>> execution_calls_dir(const ExecutionScope& scope,
                                                               std::string_view recovery_key,
                                                               std::string_view call_id,
                                                               std::string_view args_hash) override;
  base::Result<nlohmann::json> execute_status_or_cancel(const ExecutionLookup& lookup,
                                                        std::string_view action) override;
  base::Result<nlohmann::json> personal_compute_operation(
      std::string_view server_id, std::string_view operation, const nlohmann::json& body,
      bool agent_call, const std::optional<compute::PrepareRecoveryIds>& recovery) override;

 private:
  const std::shared_ptr<connection::Servers> servers_;
};

}  // namespace zelqa::remote::execution

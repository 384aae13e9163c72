// The durable remote executions of the "execute" tool: the receipts that
// each call leaves in the account's "ssh-executions" folder and the status
// of an execution on its server. The durable execution itself is not built
// yet: no call leaves a receipt and no server knows an execution.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace zelqa::remote {

class Servers;

inline constexpr char kReceiptMissingText[] = "未找到原调用收据";
inline constexpr char kReceiptInvalidText[] = "原调用收据无效";

// The execution id that the receipt of an earlier "execute" call on the
// account of `servers` recorded, checked against `call_id` and `args_hash`;
// nothing when there is no receipt. `arguments` carries "serverId" and
// "_sessionId".
base::Result<std::optional<std::string>> execution_calls_dir(Servers& servers,
                                                             const nlohmann::json& arguments,
                                                             std::string_view recovery_key,
                                                             std::string_view call_id,
                                                             std::string_view args_hash);

// `action` ("status" or "cancel") of the execution named by `arguments`
// ({"serverId", "_sessionId", "executionId"}) on one of `servers`: the
// status object (`executionId`, `state`, `exitCode`, `stdout`, `stderr`) or
// an error text.
base::Result<nlohmann::json> execute_status_or_cancel(Servers& servers,
                                                      const nlohmann::json& arguments,
                                                      std::string_view action);

}  // namespace zelqa::remote

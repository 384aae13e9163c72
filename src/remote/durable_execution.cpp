/*
 * Answers both execution queries locally, without touching the server set or reading any argument:
 * the receipt lookup succeeds with nothing, and the status or cancel request fails with a fixed
 * text.
 */
#include "remote/durable_execution.h"

#include "remote/ssh_connection.h"

namespace zelqa::remote {

base::Result<std::optional<std::string>> execution_calls_dir(Servers& servers,
                                                             const nlohmann::json& arguments,
                                                             std::string_view recovery_key,
                                                             std::string_view call_id,
                                                             std::string_view args_hash) {
  static_cast<void>(servers);
  static_cast<void>(arguments);
  static_cast<void>(recovery_key);
  static_cast<void>(call_id);
  static_cast<void>(args_hash);
  // An empty optional inside a successful result, so callers see an absent receipt and not an
  // error.
  return std::optional<std::string>();
}

base::Result<nlohmann::json> execute_status_or_cancel(Servers& servers,
                                                      const nlohmann::json& arguments,
                                                      std::string_view action) {
  static_cast<void>(servers);
  static_cast<void>(arguments);
  static_cast<void>(action);
  // The same failure for any action or arguments.
  return base::fail(kServerMissingText);
}

}  // namespace zelqa::remote

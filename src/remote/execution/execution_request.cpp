#include "remote/execution/execution_request.h"

#include "base/ascii.h"
#include "base/base64.h"
#include "base/json_fields.h"
#include "base/sha256.h"
#include "remote/compute/detail/server_texts.h"
#include "remote/connection/servers.h"
#include "remote/execution/execution_archive.h"

namespace zelqa::remote::execution {
namespace {

using nlohmann::json;

constexpr std::uint64_t kRequestTimeoutSeconds = 20;

std::string compact(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

bool valid_execution_id(std::string_view id) { return base::is_plain_id(id, 80); }

std::string execution_scope(const std::string& home, const json& arguments) {
  return base::sha256_hex(home + "|" + compact(base::member_or_null(arguments, "serverId")) + "|" +
                          compact(base::member_or_null(arguments, "_sessionId")));
}

std::string execution_request_text(std::string_view scope, std::string_view execution_id,
                                   std::string_view action, std::string_view command) {
  const bool start = action == "start";
  std::string text;
  text += "scope='" + std::string(scope) + "'\n";
  text += "execution='" + std::string(execution_id) + "'\n";
  text += "action='" + std::string(action) + "'\n";
  text += "payload='" + (start ? base::base64_encode(command) : std::string()) + "'\n";
  text += "archive_program='" +
          (start ? base::base64_encode(execution_archive_program()) : std::string()) + "'\n";
  text += compute::detail::execution_request_script();
  return text;
}

base::Result<connection::ExecutionStatus> build_execution_request(connection::Servers& servers,
                                                                  const json& arguments,
                                                                  std::string_view execution_id,
                                                                  std::string_view action) {
  if (!valid_execution_id(execution_id)) return base::fail(kExecutionIdInvalidText);
  const std::string scope = execution_scope(servers.home().string(), arguments);
  const json server_id = base::member_or_null(arguments, "serverId");
  if (!server_id.is_string()) return base::fail(kServerIdMissingText);
  const std::string command = base::member_string_or(arguments, "command");
  connection::ServerRequest request{
      .server_id = server_id.get<std::string>(),
      .operation = "execute",
      .command = execution_request_text(scope, execution_id, action, command),
      .actor = connection::RequestActor::model,
      .lane = connection::ServerLane::control,
      .timeout_seconds = kRequestTimeoutSeconds,
      .audit_text = action == "start"
                        ? command
                        : "execution " + std::string(action) + ": " + std::string(execution_id),
      .session_id = base::member_or_null(arguments, "_sessionId"),
      .description = base::member_string_or(arguments, "description"),
      .execution_id = std::string(execution_id),
  };
  TRY_ASSIGN(const json reply, servers.request(request));
  const json exit_code = base::member_or_null(reply, "exitCode");
  if (!exit_code.is_number_integer() || exit_code.get<std::int64_t>() != 0)
    return base::fail(kStatusUnfinishedText + base::member_string_or(reply, "stderr"));
  return connection::parse_execution_status(execution_id, base::member_string_or(reply, "stdout"));
}

bool execution_missing(const base::Error& error) {
  return error.message == std::string(kStatusUnfinishedText) + kExecutionMissingReply + "\n";
}

}  // namespace zelqa::remote::execution

#include "remote/execution/execution_request.h"

#include "base/ascii.h"
#include "base/base64.h"
#include "base/json_fields.h"
#include "base/sha256.h"
#include "remote/connection/servers.h"
#include "remote/execution/detail/execution_texts.h"
#include "remote/execution/execution_archive.h"

namespace zelqa::remote::execution {
namespace {

using nlohmann::json;

constexpr std::uint64_t kRequestTimeoutSeconds = 20;

std::string compact(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// `text` between single quotes, each quote in it closed, escaped and opened
// again, so that the shell reads it back byte for byte.
std::string shell_quoted(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

}  // namespace

bool valid_execution_id(std::string_view id) { return base::is_plain_id(id, 80); }

std::string execution_scope(const std::string& home, const ExecutionScope& scope) {
  return base::sha256_hex(home + "|" + compact(id_json(scope.server_id)) + "|" +
                          compact(id_json(scope.session_id)));
}

std::string execution_request_text(std::string_view scope, std::string_view execution_id,
                                   std::string_view action, std::string_view command,
                                   ReplyLogs logs) {
  const bool start = action == "start";
  std::string text;
  text += "scope='" + std::string(scope) + "'\n";
  text += "execution='" + std::string(execution_id) + "'\n";
  text += "action='" + std::string(action) + "'\n";
  text += "payload='" + (start ? base::base64_encode(command) : std::string()) + "'\n";
  // The program travels as the shell's quoted text, which the start writes
  // as it is, with no program started to decode it.
  text += "archive_program=" + (start ? shell_quoted(execution_archive_program()) : "''") + "\n";
  if (logs == ReplyLogs::once_ended) text += "logs='ended'\n";
  text += detail::execution_request_script();
  return text;
}

base::Result<connection::ExecutionStatus> build_execution_request(
    connection::Servers& servers, const ExecutionScope& scope, std::string_view execution_id,
    std::string_view action, std::string_view command, std::string_view description,
    ReplyLogs logs) {
  if (!valid_execution_id(execution_id)) return base::fail(kExecutionIdInvalidText);
  if (!scope.server_id) return base::fail(kServerIdMissingText);
  connection::ServerRequest request{
      .server_id = *scope.server_id,
      .operation = "execute",
      .command = execution_request_text(execution_scope(servers.home().string(), scope),
                                        execution_id, action, command, logs),
      .actor = connection::RequestActor::model,
      .lane = connection::ServerLane::control,
      .timeout_seconds = kRequestTimeoutSeconds,
      .audit_text = action == "start"
                        ? std::string(command)
                        : "execution " + std::string(action) + ": " + std::string(execution_id),
      .session_id = id_json(scope.session_id),
      .description = std::string(description),
      .execution_id = std::string(execution_id),
  };
  TRY_ASSIGN(const json reply, servers.request(request));
  if (base::member_unsigned(reply, "exitCode") != 0u)
    return base::fail(kStatusUnfinishedText + base::member_string_or(reply, "stderr"));
  return connection::parse_execution_status(execution_id, base::member_string_or(reply, "stdout"));
}

bool execution_missing(const base::Error& error) {
  return error.message == std::string(kStatusUnfinishedText) + kExecutionMissingReply + "\n";
}

}  // namespace zelqa::remote::execution

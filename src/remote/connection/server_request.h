// The audited request: the one road by which a probe, a sign-in test or a
// command reaches one of the user's servers, for the desktop and for the
// agent. It enforces the registry's rules (the server exists; the agent may
// only use a server the user selected; a connection needs a confirmed host
// key; the command passes the content check), writes up to three lines per
// request to the account's server command log, and gives the caller the
// runtime's reply unchanged.
//
// The log lines, all with "time", "requestId" (one random UUID per request),
// "event", "serverId" and "operation" as the caller passed them:
//   requested  "actor", "sessionId" (the request's session id, null when
//              absent), "commandSha256" and "commandBytes" of the audit text,
//              "timeoutSeconds"
//   executing  "description" (redacted, 1 KiB) and "command" (the audit text,
//              redacted, 64 KiB)
//   finished   "elapsedMs", "exitCode", "stdout" and "stderr" (redacted,
//              4 KiB each), "stdoutSha256" and "stderrSha256" of the whole
//              texts before redaction
//   failed     "elapsedMs", "error" (redacted, 4 KiB)
// The audit text is the request's own when it has one, else the command; the
// server always runs the real command. Redaction hides the server's
// password, key and passphrase once they were read, private keys, and lines
// that name a credential (app/redaction.h).
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/result.h"

namespace zelqa::remote::connection {

class Servers;

inline constexpr char kServerNotSelectedText[] = "该服务器未被用户选择，禁止连接";
inline constexpr char kOperationInvalidText[] = "服务器操作无效";
inline constexpr char kConfirmHostKeyText[] = "请在服务器管理页面确认主机指纹";

// On whose behalf a request runs: the agent ("model") may only reach the
// servers that the user selected.
enum class RequestActor { application, model };

// The server's channel a request runs on: a long command on the ordinary
// lane never holds up a status look on the control lane (ssh_runtime_pool.h).
enum class ServerLane { ordinary, control };

// One request to one of the account's servers.
struct ServerRequest {
  std::string server_id;
  // "probe", "test" or "execute"; any other text is logged as given and
  // fails with kOperationInvalidText.
  std::string operation;
  std::string command;
  RequestActor actor = RequestActor::application;
  ServerLane lane = ServerLane::ordinary;
  // Passed on to the runtime; 0 means no budget.
  std::uint64_t timeout_seconds = 0;
  // What the log holds in place of the command (a script sent on the
  // command's standard input, for example); the command when absent.
  std::optional<std::string> audit_text;
  // The agent's conversation the request belongs to, logged as it stands;
  // null when there is none.
  nlohmann::json session_id = nullptr;
  // The caller's words on what the command does, for the log.
  std::string description;
  // Set when the command speaks the remote execution protocol: the reply's
  // stdout is then logged as the parsed status of this execution (or, when
  // it does not parse, only the reply's stderr is).
  std::optional<std::string> execution_id;
};

// Runs `request` on the account of `servers` through its SSH client script,
// on the runtime pool's lane of the server and `request.lane`.
//
// Result: the runtime's reply, with "auditWarning" (the log's error text)
// added when the "finished" line could not be written; or the failure text,
// followed by "；" and the log's error text when the "failed" line could not
// be written either. A probe sends empty credentials and reads no secret.
base::Result<nlohmann::json> ssh_server_request(Servers& servers, const ServerRequest& request);

}  // namespace zelqa::remote::connection

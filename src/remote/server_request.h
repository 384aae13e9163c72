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
//   requested  "actor", "sessionId" (the `_sessionId` argument, null when
//              absent), "commandSha256" and "commandBytes" of the audit text,
//              "timeoutSeconds"
//   executing  "description" (redacted, 1 KiB) and "command" (the audit text,
//              redacted, 64 KiB)
//   finished   "elapsedMs", "exitCode", "stdout" and "stderr" (redacted,
//              4 KiB each), "stdoutSha256" and "stderrSha256" of the whole
//              texts before redaction
//   failed     "elapsedMs", "error" (redacted, 4 KiB)
// The audit text is the `_auditCommand` argument when it is a text, else the
// command; the server always runs the real command. Redaction hides the
// server's password, key and passphrase once they were read, private keys,
// and lines that name a credential (app/redaction.h).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "os/credential_store.h"
#include "remote/server_command_log.h"
#include "remote/ssh_runtime_pool.h"

namespace zelqa::remote {

inline constexpr char kServerNotSelectedText[] = "该服务器未被用户选择，禁止连接";
inline constexpr char kOperationInvalidText[] = "服务器操作无效";
inline constexpr char kConfirmHostKeyText[] = "请在服务器管理页面确认主机指纹";

// On whose behalf a request runs: the agent ("model") may only reach the
// servers that the user selected.
enum class RequestActor { application, model };

// What a request uses of the process: the credential store with the servers'
// secrets, the runtime pool and the server command log. Each outlives every
// request that uses it.
struct ServerAccess {
  os::CredentialStore& store;
  SshRuntimePool& pool;
  ServerCommandLog& log;
};

// Runs one request of `operation` ("probe", "test" or "execute") on the
// server `server_id` of the account at `home`, through the SSH client script
// `script` run by `node`. `arguments` (null when the caller has none) steers
// it when it is an object: `_auditCommand`, `_sessionId`, `description`,
// `_control` (true: the server's control lane), `_executionProtocol` (true:
// the reply's stdout is logged as the execution status of `_executionId`).
//
// Result: the runtime's reply, with "auditWarning" (the log's error text)
// added when the "finished" line could not be written; or the failure text,
// followed by "；" and the log's error text when the "failed" line could not
// be written either. A probe sends empty credentials and reads no secret.
base::Result<nlohmann::json> ssh_server_request(const ServerAccess& access, const std::filesystem::path& home,
                                                const std::filesystem::path& node,
                                                const std::filesystem::path& script, std::string_view server_id,
                                                std::string_view operation, std::string_view command,
                                                std::uint64_t timeout_seconds, RequestActor actor,
                                                const nlohmann::json& arguments);

}  // namespace zelqa::remote

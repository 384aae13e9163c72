/*
 * Takes one server request from its checks to the runtime's reply and brackets it with log lines.
 * `ssh_server_request` writes the opening line, hands over to `reach_server`, and closes with a
 * finished or a failed line depending on what comes back. A `RequestAudit` lives for that one call
 * and carries the request id, the start time and the secrets, so `reach_server` registers the
 * credentials with it before it logs the command text. A successful result counts as finished
 * whatever exit code it carries.
 */
#include "remote/connection/server_request.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/json_fields.h"
#include "base/sha256.h"
#include "base/uuid.h"
#include "remote/connection/execution_status.h"
#include "remote/connection/redaction.h"
#include "remote/connection/server_registry.h"
#include "remote/connection/server_secrets.h"
#include "remote/connection/servers.h"
#include "remote/connection/ssh_connection.h"
#include "remote/connection/ssh_runtime.h"

namespace zelqa::remote::connection {
namespace {

using nlohmann::json;

constexpr std::size_t kDescriptionLimit = 1'024;
// This bounds only what is logged: a command of up to 6,291,456 bytes passes
// `check_command_content` and is sent whole.
constexpr std::size_t kCommandLimit = 65'536;
constexpr std::size_t kOutputLimit = 4'096;

// False for "probe" and for an unknown operation alike, so callers must tell those two apart
// themselves.
bool is_connecting(std::string_view operation) {
  return operation == "test" || operation == "execute";
}

// What the log holds of a reply: an execution-protocol reply as its parsed
// status, or, when that does not parse, its stderr alone; any other reply as
// it stands.
json logged_outcome(const json& reply, const ServerRequest& request) {
  if (!request.execution_id) return reply;
  auto status =
      parse_execution_status(*request.execution_id, base::member_string_or(reply, "stdout"));
  if (status) return execution_status_json(*status);
  // With only "stderr" copied here, the finished line gets a null "exitCode", and the unparsed
  // stdout stays out of the log.
  json outcome = json::object();
  if (const json* err = base::find_member(reply, "stderr")) outcome["stderr"] = *err;
  return outcome;
}

// One request's log lines and the secrets known so far, which every later
// line is redacted with.
class RequestAudit {
 public:
  // The clock starts here, so "elapsedMs" also covers the registry lookup, the credential read and
  // the log writes, not just the exchange.
  RequestAudit(Servers& servers, const ServerRequest& request)
      : servers_(servers),
        request_id_(base::new_uuid_text()),
        server_id_(request.server_id),
        operation_(request.operation),
        start_(servers.log().clock().monotonic_now()) {}

  void know_secret(const records::Secret& secret) {
    secrets_ = {secret.password, secret.private_key, secret.passphrase};
  }
  std::string redact(std::string_view text, std::size_t limit) const {
    return remote::connection::redact_secrets(text, secrets_, limit);
  }

  json line(std::string_view event) const {
    return json{{"event", std::string(event)},
                {"operation", operation_},
                {"requestId", request_id_},
                {"serverId", server_id_}};
  }
  json timed_line(std::string_view event) const {
    json record = line(event);
    const auto elapsed = servers_.log().clock().monotonic_now() - start_;
    // A negative difference is raised to 0 before the cast; -1 would otherwise be logged as
    // 18446744073709551615.
    record["elapsedMs"] = static_cast<std::uint64_t>(std::max<std::int64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count(), 0));
    return record;
  }
  base::Result<void> append(json record) const {
    return append_server_command_log(servers_.log(), servers_.home(), std::move(record));
  }

  // The caller's answer to a failure after the "requested" line.
  base::Result<json> failed(std::string error) const {
    json record = timed_line("failed");
    record["error"] = redact(error, kOutputLimit);
    // If the log itself was what failed, this append may fail too, and the caller then gets both
    // texts joined.
    auto written = append(std::move(record));
    if (!written) return base::fail(error + "；" + written.error().message);
    return base::fail(std::move(error));
  }

 private:
  Servers& servers_;
  std::string request_id_;
  std::string server_id_;
  std::string operation_;
  base::Clock::MonotonicTime start_;
  std::vector<std::string> secrets_;
};

// The checks and the exchange, after the "requested" line.
base::Result<json> reach_server(RequestAudit& audit, Servers& servers, const ServerRequest& request,
                                const std::string& audit_text) {
  TRY_ASSIGN(const HostList hosts, load_ssh_hosts(servers.home()));
  const records::Host* host = find_record_by_key(hosts, request.server_id);
  if (!host) return base::fail(kServerMissingText);
  if (request.actor == RequestActor::model && !host->selected)
    return base::fail(kServerNotSelectedText);
  const std::string_view operation = request.operation;
  // This has to reject unknown operations before the host key rule below, which looks only at
  // "test" and "execute" and would let any other text through.
  if (operation != "probe" && !is_connecting(operation)) return base::fail(kOperationInvalidText);
  if (is_connecting(operation) && !host->host_key) return base::fail(kConfirmHostKeyText);
  TRY(check_command_content(request.command));
  // A probe only asks for the host key: it signs in with nothing.
  records::Secret secret;
  if (operation != "probe") {
    TRY_ASSIGN(secret, load_ssh_secret(servers.store(), request.server_id));
    audit.know_secret(secret);
  }

  // Written after the credentials are known, so that a password repeated in the command can be
  // redacted, and before the exchange, so that a failed write stops the command from being sent.
  json executing = audit.line("executing");
  executing["description"] = audit.redact(request.description, kDescriptionLimit);
  executing["command"] = audit.redact(audit_text, kCommandLimit);
  TRY(audit.append(std::move(executing)));

  // For a probe `secret` is still default-constructed, and an unconfirmed host key goes out as
  // null.
  json runtime_request = connection_object(*host, secret);
  runtime_request["operation"] = request.operation;
  // The real command is sent even when the log was given a different audit text.
  runtime_request["command"] = request.command;
  runtime_request["timeoutSeconds"] = request.timeout_seconds;
  runtime_request["controlLane"] = request.lane == ServerLane::control;
  return servers.runtime_call(runtime_request);
}

}  // namespace

base::Result<json> ssh_server_request(Servers& servers, const ServerRequest& request) {
  RequestAudit audit(servers, request);
  // The test is for presence, not content: an audit text that is present but empty still replaces
  // the command in the log. Both choices are lvalues, so the reference points into `request` and
  // copies nothing.
  const std::string& audit_text = request.audit_text ? *request.audit_text : request.command;

  json requested = audit.line("requested");
  requested["actor"] = request.actor == RequestActor::model ? "model" : "application";
  requested["sessionId"] = request.session_id;
  // The digest and the size are taken from the unredacted, uncut text, so a known script can be
  // matched to its log line even when "executing" holds only part of it.
  requested["commandSha256"] = base::sha256_hex(audit_text);
  requested["commandBytes"] = audit_text.size();
  requested["timeoutSeconds"] = request.timeout_seconds;
  // Without its first line a request must not happen at all.
  TRY(audit.append(std::move(requested)));

  auto reply = reach_server(audit, servers, request, audit_text);
  if (!reply) return audit.failed(std::move(reply).error().message);

  const json outcome = logged_outcome(*reply, request);
  json finished = audit.timed_line("finished");
  // The pointer refers into `outcome`, which must stay alive and unchanged until the value is
  // copied.
  const json* exit_code = base::find_member(outcome, "exitCode");
  finished["exitCode"] = exit_code ? *exit_code : json(nullptr);
  for (const char* stream : {"stdout", "stderr"}) {
    const std::string text = base::member_string_or(outcome, stream);
    finished[stream] = audit.redact(text, kOutputLimit);
    // The digest covers the whole text while the field beside it is limited: for 10,000 bytes of
    // output the log keeps at most 4,096, but the hash is over all 10,000.
    finished[std::string(stream) + "Sha256"] = base::sha256_hex(text);
  }
  // The server has already answered by now, so a log failure becomes a warning on the reply
  // instead of an error that might lead the caller to run the command again. A reply that is not
  // an object cannot take the extra key and is returned without it.
  if (auto written = audit.append(std::move(finished)); !written && reply->is_object()) {
    (*reply)["auditWarning"] = written.error().message;
  }
  return reply;
}

}  // namespace zelqa::remote::connection

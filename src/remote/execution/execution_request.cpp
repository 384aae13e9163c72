#include "remote/execution/execution_request.h"

#include <map>
#include <mutex>
#include <set>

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
// The server's words for a request that carried a digest alone and found
// no kept copy of the text it names: it was refused before anything was made.
constexpr char kProgramMissingReply[] = "Archive program missing\n";
constexpr char kScriptMissingReply[] = "Request script missing\n";
// Requests to a server whose kept copy of a text went missing this often
// carry that text again for as long as this process runs.
constexpr int kMissesBeforeAlwaysSending = 2;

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

const std::string& archive_program_digest() {
  static const std::string digest = base::sha256_hex(execution_archive_program());
  return digest;
}

const std::string& request_script_digest() {
  static const std::string digest = base::sha256_hex(detail::execution_request_script());
  return digest;
}

// The servers (by account home and server id) on which a request of this
// process has kept one text (the archive program, the request script), and
// how often a kept copy went missing since.
struct KeptTexts {
  std::mutex mutex;
  std::set<std::string> kept;         // guarded by `mutex`
  std::map<std::string, int> misses;  // guarded by `mutex`

  bool on(const std::string& server) {
    const std::lock_guard guard(mutex);
    return kept.contains(server);
  }

  // Notes that a request carrying the text reached `server` (which keeps it
  // from then on) or that a request carrying its digest alone found it
  // missing.
  void note(const std::string& server, bool found) {
    const std::lock_guard guard(mutex);
    if (!found) {
      kept.erase(server);
      ++misses[server];
    } else if (misses[server] < kMissesBeforeAlwaysSending) {
      kept.insert(server);
    }
  }
};
KeptTexts& kept_programs() {
  static KeptTexts programs;
  return programs;
}
KeptTexts& kept_scripts() {
  static KeptTexts scripts;
  return scripts;
}

// Whether `reply` is the refusal `words` of a request that carried a digest
// alone.
bool refused_for(const json& reply, std::string_view words) {
  return base::member_unsigned(reply, "exitCode") != 0u &&
         base::member_string_or(reply, "stderr").find(words) != std::string::npos;
}

}  // namespace

bool valid_execution_id(std::string_view id) { return base::is_plain_id(id, 80); }

std::string execution_scope(const std::string& home, const ExecutionScope& scope) {
  return base::sha256_hex(home + "|" + compact(id_json(scope.server_id)) + "|" +
                          compact(id_json(scope.session_id)));
}

std::string execution_request_text(std::string_view scope, std::string_view execution_id,
                                   std::string_view action, std::string_view command,
                                   ReplyLogs logs, ArchiveText archive, ScriptText script) {
  const bool start = action == "start";
  const bool whole = start && archive == ArchiveText::whole;
  std::string text;
  text += "scope='" + std::string(scope) + "'\n";
  text += "execution='" + std::string(execution_id) + "'\n";
  text += "action='" + std::string(action) + "'\n";
  text += "payload='" + (start ? base::base64_encode(command) : std::string()) + "'\n";
  // The program travels as the shell's quoted text, which the start writes
  // as it is, with no program started to decode it.
  text += "archive_program=" + (whole ? shell_quoted(execution_archive_program()) : "''") + "\n";
  text += "archive_digest='" + (start ? archive_program_digest() : std::string()) + "'\n";
  if (logs == ReplyLogs::once_ended) text += "logs='ended'\n";
  text += "request_digest='" + request_script_digest() + "'\n";
  // The script travels as the shell's quoted text too; without it the
  // opening runs the server's kept copy.
  if (script == ScriptText::whole)
    text += "request_script=" + shell_quoted(detail::execution_request_script()) + "\n";
  text += detail::execution_request_launcher();
  return text;
}

base::Result<connection::ExecutionStatus> build_execution_request(
    connection::Servers& servers, const ExecutionScope& scope, std::string_view execution_id,
    std::string_view action, std::string_view command, std::string_view description,
    ReplyLogs logs) {
  if (!valid_execution_id(execution_id)) return base::fail(kExecutionIdInvalidText);
  if (!scope.server_id) return base::fail(kServerIdMissingText);
  const bool start = action == "start";
  const std::string server = servers.home().string() + "\n" + *scope.server_id;
  auto archive = start && kept_programs().on(server) ? ArchiveText::digest_only : ArchiveText::whole;
  auto script = kept_scripts().on(server) ? ScriptText::kept : ScriptText::whole;
  const std::string scope_text = execution_scope(servers.home().string(), scope);
  connection::ServerRequest request{
      .server_id = *scope.server_id,
      .operation = "execute",
      .command = execution_request_text(scope_text, execution_id, action, command, logs, archive,
                                        script),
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
  TRY_ASSIGN(json reply, servers.request(request));
  // A server that lost a kept text refuses the request before making
  // anything: it is sent again with that text (each at most once).
  for (;;) {
    if (script == ScriptText::kept && refused_for(reply, kScriptMissingReply)) {
      kept_scripts().note(server, false);
      script = ScriptText::whole;
    } else if (archive == ArchiveText::digest_only && refused_for(reply, kProgramMissingReply)) {
      kept_programs().note(server, false);
      archive = ArchiveText::whole;
    } else {
      break;
    }
    request.command =
        execution_request_text(scope_text, execution_id, action, command, logs, archive, script);
    TRY_ASSIGN(reply, servers.request(request));
  }
  if (base::member_unsigned(reply, "exitCode") == 0u) {
    if (start) kept_programs().note(server, true);
    kept_scripts().note(server, true);
  }
  if (base::member_unsigned(reply, "exitCode") != 0u)
    return base::fail(kStatusUnfinishedText + base::member_string_or(reply, "stderr"));
  return connection::parse_execution_status(execution_id, base::member_string_or(reply, "stdout"));
}

bool execution_missing(const base::Error& error) {
  return error.message == std::string(kStatusUnfinishedText) + kExecutionMissingReply + "\n";
}

}  // namespace zelqa::remote::execution

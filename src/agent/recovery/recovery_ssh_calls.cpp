/*
 * Finds out what became of the remote tool calls of an interrupted turn and gives each entry a
 * state and a summary. recovery_summaries walks the entries, checks the run again before each one
 * and passes it to recover_ssh_calls, which tests identifiers and the conversation's project
 * before choosing a lookup by tool name. durable_execution follows a recorded execution, while
 * job_status asks for a stored job or environment. A check that fails on the way gives an empty
 * optional, which the summary loop turns into the unknown state.
 */
#include "agent/recovery/recovery_ssh_calls.h"

#include <utility>

#include "base/json_fields.h"
#include "base/utf8.h"
#include "remote/compute/task_lookup.h"
#include "remote/conversation/conversation_context.h"

namespace zelqa::agent::recovery {
namespace {

using nlohmann::json;

// Both output limits count code points, not bytes: 640 characters of four bytes each would take
// 2560 bytes.
constexpr std::size_t kStdoutChars = 640;
constexpr std::size_t kStderrChars = 320;
// The run's budget is tested before a call, not during it, so a job request begun just short of 90
// s may still use its 20 s.
constexpr std::uint64_t kStatusTimeoutSeconds = 20;

// The first `count` characters (code points) of UTF-8 text.
std::string first_chars(std::string_view text, std::size_t count) {
  return std::string(base::utf8_first_characters(text, count));
}

// An unusable member becomes an explicit null, so the key stays present in the request.
json field_or_null(const json& object, std::string_view name) {
  auto field = recovery_text_field(object, name);
  return field ? json(std::move(*field)) : json(nullptr);
}

// Works in two steps: the four identifiers lead to the execution id recorded for the call, then
// the server is asked for that execution's status. All four must be usable before anything is
// asked.
std::optional<SshCallState> durable_execution(const RecoveryServices& services,
                                              const std::string& session_id,
                                              const std::string& server_id, const json& tool) {
  const auto execution_id = recovery_text_field(tool, "executionId");
  const auto recovery_key = recovery_text_field(tool, "recoveryKey");
  const auto call_id = recovery_text_field(tool, "callId");
  const auto args_hash = recovery_text_field(tool, "argsHash");
  if (!execution_id || !recovery_key || !call_id || !args_hash) return std::nullopt;
  const remote::execution::ExecutionScope scope{.server_id = server_id, .session_id = session_id};
  const auto receipt =
      services.servers->execution_calls_dir(scope, *recovery_key, *call_id, *args_hash);
  // The outer test covers a failed lookup, the inner one a lookup that found no recorded
  // execution.
  if (!receipt || !receipt->has_value()) return std::nullopt;
  const std::string& recorded = **receipt;
  // The tool may have named the execution by its recovery key before the
  // server gave it an id.
  if (*execution_id != recorded && *execution_id != *recovery_key) return std::nullopt;
  // Asks with the recorded id because the tool's own may be just the recovery key. With recovery
  // key "k1" and recorded id "e7", a tool naming "k1" or "e7" gets the status of "e7"; one naming
  // "e5" was refused above.
  const auto status = services.servers->execute_status_or_cancel(
      {.scope = scope, .execution_id = recorded}, "status");
  if (!status || !status->is_object()) return std::nullopt;
  // The answer must name the same execution, or another call's state would be reported for this
  // one. A value that is not a string compares unequal.
  const auto answered = status->find("executionId");
  if (answered == status->end() || *answered != recorded) return std::nullopt;
  const auto state = status->find("state");
  if (state == status->end() || !state->is_string()) return std::nullopt;
  // dump() writes the exit code as JSON, so the number 1 gives "exit=1" and a null gives
  // "exit=null".
  const std::string detail =
      "exit=" + base::member_or_null(*status, "exitCode").dump() +
      "; stdout: " + first_chars(base::member_string_or(*status, "stdout"), kStdoutChars) +
      "; stderr: " + first_chars(base::member_string_or(*status, "stderr"), kStderrChars);
  return reported_call_state(state->get<std::string>(), detail);
}

std::optional<SshCallState> job_status(const RecoveryServices& services, const json& item,
                                       const std::string& session_id, const std::string& server_id,
                                       const json& tool, std::string_view kind) {
  const bool has_job = recovery_text_field(tool, "jobId").has_value();
  // A request id can stand in for the job id only for an environment: an entry with just requestId
  // "r1" goes on for "environment" and stops here for "job".
  if (!has_job && !(kind == "environment" && recovery_text_field(tool, "requestId"))) return std::nullopt;
  // The task lookup's status program, asked without "monitor": the stored
  // state and detail (and the confirmed plan's digest) are all recovery needs,
  // and the scheduler is left alone.
  const json request = {
      {"kind", kind},
      {"accountRef", item.contains("accountRef") ? item["accountRef"] : json(nullptr)},
      {"sessionId", session_id},
      {"projectId", field_or_null(item, "projectId")},
      {"jobId", tool.contains("jobId") ? tool["jobId"] : json(nullptr)},
      {"requestId", tool.contains("requestId") ? tool["requestId"] : json(nullptr)},
      {"callId", tool.contains("callId") ? tool["callId"] : json(nullptr)},
      {"argsHash", tool.contains("argsHash") ? tool["argsHash"] : json(nullptr)},
  };
  const auto reply =
      services.servers->request({.server_id = server_id,
                                 .operation = "execute",
                                 .command = remote::compute::task_status_command(request),
                                 .actor = remote::connection::RequestActor::model,
                                 .lane = remote::connection::ServerLane::control,
                                 .timeout_seconds = kStatusTimeoutSeconds,
                                 .audit_text = std::string(kRecoveryAuditCommand),
                                 .session_id = session_id});
  if (!reply) return std::nullopt;
  return job_status_from_reply(*reply);
}

}  // namespace

std::optional<std::string> recovery_text_field(const json& object, std::string_view name) {
  const std::string* text = base::member_text(object, name);
  // The size counts bytes, so 256 leaves room for 85 characters of three bytes. Empty text counts
  // as absent, which spares callers a second test.
  if (text == nullptr || text->empty() || text->size() > 256) return std::nullopt;
  return *text;
}

// Fails closed: when the references or the address cannot be read, the run counts as outdated.
// Exactly 90 s is already outside the budget, and the clock is tested first, before the other two
// are fetched.
bool recovery_run_current(const RecoveryServices& services, const RecoveryRun& run) {
  if (services.clock->monotonic_now() - run.started >= kRecoveryBudget) return false;
  const auto refs = services.account_refs(run.paths.root);
  if (!refs || *refs != run.refs) return false;
  const auto url = services.agent_url();
  return url && *url == run.url;
}

// The name, the identifiers and the conversation's project are checked before either lookup, so an
// entry that does not fit causes no status request.
std::optional<SshCallState> recover_ssh_calls(const RecoveryServices& services, const app::AppPaths& paths,
                                              const json& item, const json& tool) {
  const auto name = recovery_text_field(tool, "name");
  // The size test also refuses the bare prefix, so the kind cut out below is never empty.
  if (!name || name->size() <= kSshToolPrefix.size() || !name->starts_with(kSshToolPrefix)) return std::nullopt;
  const auto session_id = recovery_text_field(item, "sessionId");
  const auto project_id = recovery_text_field(item, "projectId");
  if (!session_id || !project_id) return std::nullopt;
  const auto context = remote::conversation::check_conversation_server(paths.dsh_home, *session_id);
  if (!context || !context->is_object()) return std::nullopt;
  const auto context_project = context->find("projectId");
  // Ties the session to the item's project; a conversation that now belongs to another project
  // gives no result.
  if (context_project == context->end() || *context_project != *project_id) return std::nullopt;
  const auto server_id = recovery_text_field(tool, "serverId");
  if (!server_id) return std::nullopt;

  // A view into `name`, which must outlive it. "mcp__kavrel_ssh__execute" gives "execute".
  const std::string_view kind = std::string_view(*name).substr(kSshToolPrefix.size());
  if (kind == "execute") return durable_execution(services, *session_id, *server_id, tool);
  if (kind == "workflow_plan" || kind == "workflow_resume" || kind == "workflow_confirm" ||
      kind == "workspace_analysis") {
    return job_status(services, item, *session_id, *server_id, tool, "job");
  }
  // Preparation is asked for as an environment, the kind that job_status also accepts without a
  // job id.
  if (kind == "workflow_prepare")
    return job_status(services, item, *session_id, *server_id, tool, "environment");
  return std::nullopt;
}

RecoverySummaries recovery_summaries(const RecoveryServices& services, const RecoveryRun& run, const json& item,
                                     const json& tools) {
  RecoverySummaries summaries;
  for (const auto& tool : tools) {
    std::optional<SshCallState> result;
    // Once the run is outdated the remaining entries are still listed, but without a lookup. If
    // the budget ends after the first of three tools, the other two come out as unknown.
    if (recovery_run_current(services, run)) result = recover_ssh_calls(services, run.paths, item, tool);
    // The candidate keeps the entry as it was given, without the state and summary added below.
    if (result && result->plan_digest) summaries.candidates.push_back({tool, *result->plan_digest});
    // An entry that is not an object is replaced by an empty one, since setting a member on text
    // or a number would throw. `verified` thus has one entry for each tool, in the same order.
    json verified = tool.is_object() ? tool : json::object();
    verified["state"] = result ? result->state : std::string(kUnknownState);
    verified["summary"] = result ? result->summary : std::string(kUnverifiedSummary);
    summaries.verified.push_back(std::move(verified));
  }
  return summaries;
}

}  // namespace zelqa::agent::recovery

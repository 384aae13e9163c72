/*
 * Turns the agent's arguments into a lookup, runs a status program on the server and shapes its
 * report into a fixed answer. task_lookup_request checks the arguments; ssh_task_lookup then reads
 * the account and the conversation's project, sends both with the task id, and reads them again
 * before it uses the reply. The conversation must belong to exactly one project in the local
 * store, or the lookup stops before anything is sent.
 */
#include "remote/compute/task_lookup.h"

#include <algorithm>
#include <utility>

#include "app/paths.h"
#include "base/ascii.h"
#include "base/base64.h"
#include "base/json_fields.h"
#include "base/json_strict.h"
#include "base/read_file.h"
#include "remote/compute/detail/server_texts.h"
#include "remote/connection/server_request.h"
#include "remote/connection/servers.h"

namespace zelqa::remote::compute {
namespace {

using base::Result;
using nlohmann::json;

constexpr std::uint64_t kLookupTimeoutSeconds = 20;
constexpr std::size_t kMaxTaskIdBytes = 128;

// 1 to 128 bytes of ASCII letters, digits, "-" and "_".
bool valid_task_id(std::string_view id) { return base::is_plain_id(id, kMaxTaskIdBytes); }

// A missing id is sent as null, so an environment request has all three id keys in every case.
json id_or_null(const std::optional<std::string>& id) { return id ? json(*id) : json(nullptr); }

// What the status program is asked; an environment preparation carries the
// ids of the call that started it.
json status_request(const TaskLookupRequest& lookup, const std::string& account_ref,
                    const std::string& project_id) {
  // Starts as a request about a job; a prepare origin then overwrites "kind" and adds its ids. The
  // task id stays under "jobId" for both kinds.
  json request = {
      {"kind", "job"},           {"jobId", lookup.task_id},        {"accountRef", account_ref},
      {"projectId", project_id}, {"sessionId", lookup.session_id}, {"monitor", true}};
  if (const auto& origin = lookup.prepare_origin) {
    request["kind"] = "environment";
    request["callId"] = id_or_null(origin->call_id);
    request["argsHash"] = id_or_null(origin->args_hash);
    request["requestId"] = id_or_null(origin->request_id);
  }
  return request;
}

base::FieldResult<PrepareOriginIds> prepare_origin_ids(const json& origin) {
  const auto fields = base::FieldReader::members_of(origin);
  PrepareOriginIds ids;
  // Pairs each key with the member it fills, so the three ids are read by one rule. The keys must
  // match those that status_request writes.
  for (auto [name, target] :
       {std::pair{"callId", &ids.call_id}, std::pair{"argsHash", &ids.args_hash},
        std::pair{"requestId", &ids.request_id}}) {
    auto text = fields.nullable(name, base::read_string);
    // Stops at the first bad member and puts "prepareOrigin" in front of its name, so a "callId"
    // of 5 is reported as a field of that object.
    if (!text) return std::unexpected(std::move(text).error().under("prepareOrigin"));
    *target = std::move(*text);
  }
  return ids;
}

// Builds a new object, so other members of the report are dropped and the id is the one asked for,
// not one the server names. A report of {"state": 3} gives the state "unknown", a null detail and
// lastUpdated, and liveVerified false.
json lookup_answer(const std::string& task_id, const json& reported) {
  const json& state = base::member_or_null(reported, "state");
  return {{"id", task_id},
          {"state", state.is_string() ? state : json("unknown")},
          {"detail", base::member_or_null(reported, "detail")},
          {"lastUpdated", base::member_or_null(reported, "lastUpdated")},
          {"liveVerified", base::member_is_true(reported, "liveVerified")}};
}

}  // namespace

Result<std::string> project_of_session(const std::filesystem::path& dsh_home,
                                       std::string_view session_id) {
  const auto text = base::read_whole_file(dsh_home / "storages" / "workspace.json");
  if (!text) return base::fail(kTaskOwnerUnreadableText);
  const auto store = base::parse_json_strict(*text);
  if (!store) return base::fail(kTaskOwnerUnreadableText);
  // A missing "tables" or "workspaces" ends up as null here, so it is reported as a missing
  // project and not as an unreadable store.
  const json& projects = base::member_or_null(base::member_or_null(*store, "tables"), "workspaces");
  if (!projects.is_object()) return base::fail(kTaskProjectMissingText);

  // Made a JSON string once so that the search compares JSON values: a number 7 in the list does
  // not match the id "7".
  const json wanted = session_id;
  std::vector<std::string> holders;
  for (const auto& [key, project] : projects.items()) {
    // One malformed project is passed over and does not stop the search in the others.
    if (!project.is_object()) continue;
    const json& ids = base::member_or_null(project, "sessionIds");
    // A project is added at most once, even when its list names the conversation twice, so only
    // different projects can make the result ambiguous.
    if (ids.is_array() && std::ranges::find(ids, wanted) != ids.end()) holders.push_back(key);
  }
  if (holders.empty()) return base::fail(kTaskProjectMissingText);
  // With holders "p1" and "p2" the lookup fails; taking the first would tie the task to a project
  // by mere order.
  if (holders.size() > 1) return base::fail(kTaskProjectAmbiguousText);
  return std::move(holders.front());
}

std::string task_status_command(const json& status_request) {
  // The quoted marker keeps the shell from expanding anything in the
  // program; base64 keeps the request clear of the quotes around it.
  std::string command = "python3 - <<'ZELQA_RO_STATUS'\nRECOVERY_INPUT='";
  command += base::base64_encode(status_request.dump());
  command += "'\n";
  command += detail::task_status_text();
  // The closing marker must stand alone on its line for the shell to end the heredoc there.
  if (!command.ends_with('\n')) command += '\n';
  command += "\nZELQA_RO_STATUS";
  return command;
}

Result<TaskLookupRequest> task_lookup_request(const json& arguments) {
  const auto fields = base::FieldReader::members_of(arguments);
  auto server_id = fields.field("serverId", base::read_string);
  // The outer test catches a value that is not a text, the inner one a missing member; both give
  // the same error.
  if (!server_id || !*server_id) return base::fail(kTaskServerMissingText);
  auto task_id = fields.field("id", base::read_string);
  // The id is checked last because reading it needs both layers to hold a value.
  if (!task_id || !*task_id || !valid_task_id(**task_id)) return base::fail(kTaskIdInvalidText);
  auto session_id = fields.field("_sessionId", base::read_string);
  if (!session_id || !*session_id) return base::fail(kTaskSessionMissingText);
  TaskLookupRequest request{.server_id = std::move(**server_id),
                            .task_id = std::move(**task_id),
                            .session_id = std::move(**session_id)};
  // Its presence alone makes this an environment lookup: an empty object sets the origin with no
  // ids, and status_request then sends "environment" with three nulls.
  if (const json* origin = fields.find("prepareOrigin")) {
    TRY_ASSIGN(request.prepare_origin, base::to_result(prepare_origin_ids(*origin)));
  }
  return request;
}

Result<json> ssh_task_lookup(connection::Servers& servers,
                             const connection::AccountRefsReader& account_refs,
                             const TaskLookupRequest& lookup) {
  const std::filesystem::path dsh_home = app::derive_app_paths(servers.home()).dsh_home;
  // These first readings go into the request and are also what the second readings are compared
  // with.
  TRY_ASSIGN(const account::HubAccountRefs refs, account_refs());
  TRY_ASSIGN(const std::string project_id, project_of_session(dsh_home, lookup.session_id));

  const json request = status_request(lookup, refs.account_ref, project_id);
  // The actor is the model and the conversation's id goes along, unlike the runner's own requests,
  // which are sent for the application.
  TRY_ASSIGN(const json reply, connection::ssh_server_request(
                                   servers, {.server_id = lookup.server_id,
                                             .operation = "execute",
                                             .command = task_status_command(request),
                                             .actor = connection::RequestActor::model,
                                             .lane = connection::ServerLane::control,
                                             .timeout_seconds = kLookupTimeoutSeconds,
                                             .audit_text = std::string(kTaskLookupAuditText),
                                             .session_id = lookup.session_id}));
  if (base::member_unsigned(reply, "exitCode") != 0u) return base::fail(kTaskStatusUncheckedText);

  // The answer speaks for the account and project the request was made for.
  TRY_ASSIGN(const account::HubAccountRefs refs_after, account_refs());
  // Compares the whole set of references, not just the account_ref that was sent.
  if (refs_after != refs) return base::fail(kTaskStatusUncheckedText);
  // Opens the store again. If the conversation moved from "p1" to "p2" during the remote read, the
  // reply was checked against "p1" and is refused. If it now has no project, that error is
  // returned instead.
  TRY_ASSIGN(const std::string project_after, project_of_session(dsh_home, lookup.session_id));
  if (project_after != project_id) return base::fail(kTaskStatusUncheckedText);

  // The output is parsed only after the ownership checks, so a reply for a former account or
  // project is dropped unread.
  const auto out = base::member_string(reply, "stdout");
  if (!out) return base::fail(kTaskStatusInvalidText);
  const auto reported = base::parse_json_strict(*out);
  if (!reported) return base::fail(kTaskStatusInvalidText);
  return lookup_answer(lookup.task_id, *reported);
}

}  // namespace zelqa::remote::compute

/*
 * Turns one named operation into a local answer or a request to a server's runner.
 * personal_compute_operation reshapes a placement body, looks up the operation's row, answers
 * desktop rows from the catalogue or the inbox file, and otherwise checks host and caller before
 * anything is sent. A row that needs the bundle asks for its status through a nested call and has
 * a Node child copy it when it isn't ready. Rows with an intent get their body wrapped or
 * extended, then call_runner sends the request. An agent's wrapped plan is filed in the inbox
 * before its answer goes back.
 */
#include "remote/compute/personal_compute.h"

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

#include "base/base64.h"
#include "base/json_fields.h"
#include "base/json_strict.h"
#include "base/read_file.h"
#include "base/thread_role.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "os/child_exchange.h"
#include "os/process.h"
#include "remote/actions/compute_actions.h"
#include "remote/compute/placement_answer.h"
#include "remote/compute/workflow_catalog.h"
#include "remote/compute/workflow_runner_builder.h"
#include "remote/connection/server_registry.h"
#include "remote/connection/servers.h"
#include "remote/connection/ssh_connection.h"
#include "remote/connection/ssh_runtime.h"
#include "remote/conversation/conversation_context.h"
#include "remote/conversation/workflow_records.h"

namespace zelqa::remote::compute {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The most of the stage child's standard error kept; it only reports
// progress.
constexpr std::size_t kStageErrorCap = 65536;

// The conversation id of the body: its text "context"."sessionId", else "".
std::string conversation_of(const json& body) {
  return base::member_string_or(base::member_or_null(body, "context"), "sessionId");
}

// The user's answer to "standalone server or cluster login node?", as the
// agent's workflow guard recorded it for the conversation `id`, must be the
// confirmation the agent quotes, and must say plainly that the server is
// what the agent saves: any other latest message (a request, a question,
// "yes") is no answer.
base::Result<void> check_recorded_reply(const fs::path& home, const std::string& id,
                                        std::string_view mode, std::string_view confirmation) {
  // The id becomes part of the file name "intent-<id>.json", so it has to pass the id check before
  // the path is built.
  if (!conversation::is_conversation_id(id)) return base::fail(kPlacementRecordMissingText);
  const auto text = conversation::read_guard_record(home / "dsh-home" / "workflow-bindings" /
                                                    ("intent-" + id + ".json"));
  if (!text) return base::fail(kPlacementAwaitReplyText);
  const auto read = base::parse_json_strict(*text);
  if (!read) return base::fail(kPlacementRecordInvalidText);
  const json& record = *read;
  const json& schema = base::member_or_null(record, "schema");
  const std::string* source = base::member_text(record, "source");
  const std::string* session = base::member_text(record, "sessionId");
  const std::string* reply = base::member_text(record, "text");
  // Each pointer is tested before it is read, so a missing member fails the quote. Only the ends
  // are trimmed: " cluster " matches a recorded "cluster", while any difference inside the text
  // fails.
  const bool quoted = schema.is_number_integer() && schema == 1 && source != nullptr &&
                      *source == "user" && session != nullptr && *session == id &&
                      reply != nullptr &&
                      base::trim_unicode(*reply) == base::trim_unicode(confirmation);
  if (!quoted) return base::fail(kPlacementQuoteUserText);
  // The quote shows only that the user wrote this text; placement_answer reads which type it
  // names. "it's a cluster" gives "cluster", so saving "standalone" fails here, and a reply with
  // no clear type gives nothing, which equals neither mode.
  if (placement_answer(*reply) != mode) return base::fail(kPlacementUnansweredText);
  return base::ok();
}

// The body of "server_placement" as the runner receives it.
base::Result<json> placement_body(const fs::path& home, json body, bool agent_call) {
  if (!body.is_object()) return base::fail(kPlacementBodyInvalidText);
  const json* mode_value = base::find_member(body, "mode");
  if (mode_value != nullptr && !mode_value->is_string())
    return base::fail(kPlacementBodyInvalidText);
  // A mode that is present must be a text. A missing one reads as "" and, like "auto", needs no
  // confirmation.
  const std::string mode = base::member_string_or(body, "mode");
  if (mode != "" && mode != "auto" && mode != "standalone" && mode != "cluster")
    return base::fail(kPlacementModeInvalidText);
  if (mode == "standalone" || mode == "cluster") {
    const std::string* confirmation = base::member_text(body, "confirmation");
    if (confirmation == nullptr || base::is_blank(*confirmation))
      return base::fail(kPlacementAskUserText);
    const std::string id = conversation_of(body);
    // A desktop call needs only a confirmation that isn't blank; an agent's is also compared with
    // the recorded reply.
    if (agent_call) {
      TRY(check_recorded_reply(home, id, mode, *confirmation));
    }
    // `confirmation` points into this same member, so the new object copies the text before the
    // assignment replaces it. With session "s1", the confirmation "集群" becomes
    // {"sessionId":"s1","source":"user","text":"集群"}.
    body["confirmation"] = json{{"sessionId", id}, {"source", "user"}, {"text", *confirmation}};
  }
  body.erase("context");
  return body;
}

base::Result<json> local_answer(const fs::path& home, std::string_view operation) {
  if (operation == "workflow_catalog") {
    // With exceptions switched off, text that doesn't parse comes back as a discarded value, which
    // becomes an error result here.
    json catalog = json::parse(workflow_catalog_text(), nullptr, false);
    if (catalog.is_discarded()) return base::fail(std::string(kWorkflowCatalogInvalidText));
    return catalog;
  }
  const auto text = base::read_whole_file(home / "workflow-inbox.json");
  // An inbox file that can't be read is answered with null rather than an error; one that is read
  // but doesn't parse is an error.
  if (!text) return json(nullptr);
  return base::parse_json_strict(*text);
}

// The origin of an agent's "workflow_prepare" that repeats an interrupted
// call: nothing unless the recovery ids and the conversation's project give
// all six texts.
std::optional<PrepareOrigin> prepare_origin(const fs::path& home, const std::string& account_ref,
                                            const std::optional<PrepareRecoveryIds>& recovery,
                                            const json& body) {
  if (!recovery) return std::nullopt;
  const conversation::OriginIds ids{.session_id = recovery->session_id,
                                    .call_id = recovery->call_id,
                                    .args_digest = recovery->args_hash};
  const auto origin = conversation::dsh_home_binding(ids, home, account_ref, body);
  if (!origin || !origin->is_array() || origin->size() != 6) return std::nullopt;
  for (const json& part : *origin)
    if (!part.is_string()) return std::nullopt;
  // The texts are taken by position, so this order must match the one dsh_home_binding gives. The
  // checks above keep the index in range and the conversion from throwing.
  const auto at = [&](std::size_t i) { return (*origin)[i].get<std::string>(); };
  return PrepareOrigin{.account_ref = at(0),
                       .project_id = at(1),
                       .session_id = at(2),
                       .request_id = at(3),
                       .call_id = at(4),
                       .args_hash = at(5)};
}

bool environment_missing(std::string_view error) {
  // The case is recognised by fragments of the error text. If that wording changes, these marks
  // must follow, or the plan is no longer filed as "needs_environment".
  for (const std::string_view mark :
       {"先选择并检查此流程的运行环境", "尚不能运行", "环境登记已失效"})
    if (error.find(mark) != std::string_view::npos) return true;
  return false;
}

// The inbox entry of an agent's workflow plan, after the runner's answer.
base::Result<json> record_agent_plan(const fs::path& home, std::string_view server_id,
                                     const json& plan_body, base::Result<json> answer) {
  // A plan that failed for lack of an environment is still filed, under a new id because a failed
  // answer brings none, and the caller still gets the error. Other errors leave the inbox
  // untouched.
  if (!answer) {
    if (!environment_missing(answer.error().message)) return answer;
    const std::string operation_id = base::new_uuid_text();
    TRY(conversation::write_workflow_inbox(home, server_id, operation_id, plan_body,
                                           "needs_environment"));
    return answer;
  }
  // The id comes from "operationId", or else from "plan"."id". An entry can't be filed without
  // one, so an answer with neither becomes an error.
  const std::string* operation_id = base::member_text(*answer, "operationId");
  if (operation_id == nullptr)
    operation_id = base::member_text(base::member_or_null(*answer, "plan"), "id");
  if (operation_id == nullptr) return base::fail(kTaskIdMissingText);
  const std::string* state = base::member_text(*answer, "state");
  // "preparing" is tested first and wins: state "preparing" with "confirmed" true is filed as
  // "preparing". Any other state with "confirmed" true gives "queued", and the rest "planned".
  const std::string_view recorded = state != nullptr && *state == "preparing"    ? "preparing"
                                    : base::member_is_true(*answer, "confirmed") ? "queued"
                                                                                 : "planned";
  TRY(conversation::write_workflow_inbox(home, server_id, *operation_id, plan_body, recorded));
  return answer;
}

}  // namespace

std::optional<actions::ComputeAction> personal_compute_operation_row(std::string_view name) {
  const auto action = actions::find_compute_action(name);
  if (!action || action->callers == actions::ActionCallers::desktop_only ||
      action->answered == actions::ActionAnswered::command)
    return std::nullopt;
  return action;
}

std::string stage_request_json(const json& connection, std::string_view bundle,
                               std::string_view destination, const json& sha256) {
  // An ordered object keeps the members as they are inserted; the plain json type would sort them
  // by name.
  nlohmann::ordered_json request;
  request["connection"] = connection;
  request["bundle"] = base::base64_encode(bundle);
  request["destination"] = destination;
  request["sha256"] = sha256;
  // An indent of -1 puts everything on one line, and the replace handler substitutes invalid UTF-8
  // where the default would throw.
  return request.dump(-1, ' ', false, json::error_handler_t::replace);
}

fs::path stage_script_path(const fs::path& client_script) {
  return client_script.parent_path() / "stage-workflows.cjs";
}

base::Result<json> run_stage_child(const fs::path& node, const fs::path& stage_script,
                                   std::string request, std::chrono::milliseconds limit) {
  // The call blocks until the child has answered or `limit` has passed, 960 seconds by default, so
  // it must stay off the window thread.
  base::assert_not_window_thread();
  os::SpawnOptions options;
  options.argv = {node.string(), stage_script.string()};
  options.stdin_mode = os::StdioMode::piped;
  options.stdout_mode = os::StdioMode::piped;
  options.stderr_mode = os::StdioMode::piped;
  TRY_ASSIGN(os::Child child, os::spawn(options));
  os::UniqueFd input = child.take_stdin();
  os::UniqueFd output = child.take_stdout();
  os::UniqueFd errors = child.take_stderr();
  if (!input || !output || !errors) {
    // The child is already running here, so it is killed and then waited for, which keeps it from
    // being left behind as a zombie.
    static_cast<void>(child.kill());
    static_cast<void>(child.wait());
    return base::fail(kStagePipeMissingText);
  }
  // The bundle is far larger than a pipe holds: the child reports progress
  // while it still reads, so both outputs are read while the input is
  // written.
  auto exchanged = os::exchange_with_child(child,
                                           {.input = std::move(input),
                                            .input_bytes = std::move(request),
                                            .output = std::move(output),
                                            .errors = std::move(errors)},
                                           {.output_cap = connection::kOneCallReplyCap,
                                            .error_cap = kStageErrorCap,
                                            .time_limit = limit});
  if (!exchanged) {
    static_cast<void>(child.kill());
    static_cast<void>(child.wait());
    return base::fail(exchanged.error().message);
  }
  // The time limit is judged before the output, so whatever a timed-out child had printed is not
  // taken as its reply.
  if (exchanged->timed_out()) return base::fail(kStageTimeoutText);
  const auto& written = exchanged->written;
  const auto& read = exchanged->output;
  // A child that refused the request may end before reading all of it: its
  // own answer says more than the broken pipe.
  json reply;
  // Output marked `more` is not parsed and leaves `reply` null, while text that is no JSON makes
  // it discarded. Both end in kStageUnfinishedText below unless a pipe failure is reported first.
  if (read && *read && !(*read)->more) {
    auto parsed = base::parse_json_strict((*read)->bytes);
    reply = parsed ? std::move(*parsed) : json(json::value_t::discarded);
  }
  if (const std::string* error = base::member_text(reply, "error")) return base::fail(*error);
  // With no error from the child itself, the pipes are judged, input before output. An empty outer
  // value means there is no result for that pipe; an inner failure brings its own message.
  if (!written) return base::fail(kStagePipeMissingText);
  if (!*written) return base::fail(written->error().message);
  if (!read) return base::fail(kStagePipeMissingText);
  if (!*read) return base::fail(read->error().message);
  // A literal null counts as no reply, so a child that succeeded has to print some other JSON
  // value.
  if (reply.is_discarded() || reply.is_null()) return base::fail(kStageUnfinishedText);
  return reply;
}

PersonalComputeLinks personal_compute_links(connection::Servers& servers) {
  PersonalComputeLinks links;
  links.home = servers.home();
  links.runner = runner_links(servers);
  // This function and the one for account_ref keep a reference to `servers`, so the links must not
  // outlive it.
  links.stage_bundle = [&servers](std::string_view server_id,
                                  const json& status) -> base::Result<void> {
    TRY_ASSIGN(const json connection,
               connection::ssh_connection_for(servers.store(), servers.home(), server_id));
    // A status without a text "path" sends an empty destination, and one without "sha256" sends
    // null; neither is refused here.
    const std::string* destination = base::member_text(status, "path");
    TRY(run_stage_child(servers.node(), stage_script_path(servers.script()),
                        stage_request_json(connection, workflow_bundle_bytes(),
                                           destination != nullptr ? *destination : "",
                                           base::member_or_null(status, "sha256"))));
    return base::ok();
  };
  links.account_ref = [&servers]() -> base::Result<std::string> {
    TRY_ASSIGN(const account::HubAccountRefs refs, servers.account_refs());
    return refs.account_ref;
  };
  return links;
}

base::Result<json> personal_compute_operation(const PersonalComputeLinks& links,
                                              std::string_view server_id,
                                              std::string_view operation, const json& body,
                                              bool agent_call,
                                              const std::optional<PrepareRecoveryIds>& recovery) {
  // Only this copy is reshaped. The intent lookup, the wrapped request, the recovery origin and
  // the inbox entry all use `body` as the caller sent it.
  json sent_body = body;
  // An agent's placement save whose confirmation quotes the user's recorded
  // answer, checked by placement_body.
  bool placement_quoted = false;
  if (operation == "server_placement") {
    // This runs before the row and the server are looked up, so a bad placement body is reported
    // ahead of a missing server.
    TRY_ASSIGN(sent_body, placement_body(links.home, body, agent_call));
    const json& mode = base::member_or_null(sent_body, "mode");
    placement_quoted = agent_call && (mode == "standalone" || mode == "cluster");
  }

  const auto row = personal_compute_operation_row(operation);
  // These rows are answered before the server list is loaded, which is why their server id may be
  // empty.
  if (row && row->answered == actions::ActionAnswered::desktop)
    return local_answer(links.home, operation);

  // The list is loaded for each call, so the checks below use the current selection.
  TRY_ASSIGN(const connection::HostList hosts, connection::load_ssh_hosts(links.home));
  const auto host = std::ranges::find(hosts, server_id, &records::Host::id);
  if (host == hosts.end()) return base::fail(connection::kServerMissingText);
  if (agent_call && !host->selected) return base::fail(connection::kServerNotSelectedText);
  // The server checks come first, so an unknown operation on a missing server reports the server.
  // Past this line `row` holds a value, and the code below relies on that.
  if (!row || (agent_call && row->callers == actions::ActionCallers::user_only))
    return base::fail(kOperationRefusedText);

  // The status is asked for as a user's call, whoever made the outer one. The status row must not
  // need the bundle itself, or this call would repeat without end.
  if (row->needs_bundle) {
    TRY_ASSIGN(const json status,
               personal_compute_operation(links, server_id, "workflow_bundle_status",
                                          json::object(), false, std::nullopt));
    // Only a "ready" that is true skips the copy, and a failed copy ends the operation before its
    // request is sent.
    if (!base::member_is_true(status, "ready")) {
      TRY(links.stage_bundle(server_id, status));
    }
  }

  std::string sent_operation(operation);
  // The runner saves a placement only for the user: the agent's save goes
  // as the user's once the user's own answer was found above.
  RunnerActor actor = agent_call && !placement_quoted ? RunnerActor::agent : RunnerActor::user;
  if (row->needs_intent || row->passes_intent) {
    std::optional<json> intent;
    // A desktop call looks up no intent. For an agent, a row that needs one stops here when none
    // is found, while a row that merely passes it goes on without.
    if (agent_call) {
      TRY_ASSIGN(intent, conversation::workflow_binding_intent(links.home, body));
      if (!intent && row->needs_intent) return base::fail(kNoUserInstructionText);
    }
    // A row with another name to send goes out under that name, its original body wrapped with the
    // caller and the intent. The inner "actor" still says "agent" for an agent's call, although
    // the request's own actor becomes the user below.
    if (!row->sent_as.empty()) {
      sent_operation = row->sent_as;
      sent_body = json{{"actor", agent_call ? "agent" : "user"},
                       {"body", body},
                       {"intent", intent ? *intent : json(nullptr)}};
    } else {
      // Erasing by key throws on a value that is no object, so such a body, null included, is
      // refused first.
      if (!sent_body.is_object()) return base::fail(kWorkflowBodyInvalidText);
      sent_body.erase("context");
      if (agent_call && row->passes_intent && intent) sent_body["intent"] = *intent;
    }
    // The runner takes these from the desktop, which has checked the user's
    // instruction above.
    actor = RunnerActor::user;
  }

  // The reference is read after any bundle copy, which may take minutes, so the request carries
  // the account that is signed in when it is sent.
  TRY_ASSIGN(const std::string account_ref, links.account_ref());
  std::optional<PrepareOrigin> origin;
  // Recovery ids that come with any other operation, or with a desktop call, are ignored.
  if (agent_call && operation == "workflow_prepare")
    origin = prepare_origin(links.home, account_ref, recovery, body);
  const RunnerRequest request{.action = sent_operation,
                              .body = std::move(sent_body),
                              .account_ref = account_ref,
                              .actor = actor};
  auto answer = call_runner(links.runner, server_id, request, origin);
  // An agent's plan, sent to be made later, is filed in the workflow inbox.
  if (agent_call && !row->sent_as.empty())
    return record_agent_plan(links.home, server_id, body, std::move(answer));
  return answer;
}

base::Result<json> personal_compute_operation(connection::Servers& servers,
                                              std::string_view server_id,
                                              std::string_view operation, const json& body,
                                              bool agent_call,
                                              const std::optional<PrepareRecoveryIds>& recovery) {
  // The links are built for this one call and last until it returns, so their references to
  // `servers` stay valid throughout.
  return personal_compute_operation(personal_compute_links(servers), server_id, operation, body,
                                    agent_call, recovery);
}

}  // namespace zelqa::remote::compute

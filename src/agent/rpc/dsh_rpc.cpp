/*
 * Routes a method name and its JSON payload to whatever answers it. A call first meets the methods
 * answered ahead of the allow-list, then the payload's path check, then the list itself, and last
 * a local handler or a POST to the agent. The handlers that build a file name here check the
 * conversation id first, since that id becomes part of a path under the agent home. Reads of side
 * files fall back to a default, except for the budget record, which is written back and so reports
 * damage. Nothing is remembered here between calls: lasting state sits in those files, the agent
 * and the shared services.
 */
#include "agent/rpc/dsh_rpc.h"

#include <algorithm>
#include <array>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "account/access_check.h"
#include "agent/rpc/detail/file_prefix.h"
#include "agent/rpc/dsh_method_call.h"
#include "agent/rpc/dsh_rpc_client.h"
#include "agent/rpc/dsh_rpc_payload.h"
#include "agent/rpc/next_prompt_store.h"
#include "agent/rpc/server_context.h"
#include "app/local_path.h"
#include "base/atomic_file.h"
#include "base/json_fields.h"
#include "base/json_strict.h"
#include "base/read_file.h"
#include "remote/compute/workflow_catalog.h"
#include "remote/conversation/conversation_context.h"
#include "remote/conversation/workflow_binding.h"
#include "research/research_handoff.h"

namespace zelqa::agent::rpc {
namespace {

using nlohmann::json;

// Listing a method lets it pass to the agent, unless a branch of the dispatch answers it first.
// The count is part of the type: raise it with each new entry, and never above the number of
// entries, because the spare places would hold empty names and an empty method would then match.
constexpr std::array<std::string_view, 14> kAllowedMethods{
    "session.budget",           "session.budgetReset", "workflow.select",  "server.files",
    "server.context",           "workspace.list",      "workspace.create", "workspace.rename",
    "workspace.archiveSession", "workspace.delete",    "session.list",     "session.create",
    "session.rename",           "session.prompt",
};

// The id goes into the name unaltered, so callers pass one that `checked_session_id` returned.
// Folder "workflow-bindings", prefix "budget-" and id "abc" give
// "workflow-bindings/budget-abc.json" under the agent home.
std::filesystem::path conversation_file(const app::AppPaths& paths, std::string_view folder,
                                        std::string_view prefix, std::string_view id) {
  return paths.dsh_home / folder / (std::string(prefix) + std::string(id) + ".json");
}

// Replaces the file whole through a temporary "<name>.<uuid>.tmp" beside it,
// so that readers and concurrent writers only ever see whole files.
base::Result<void> replace_json_file(const std::filesystem::path& path, const json& value) {
  std::error_code error;
  // The folder may not exist before the first record is written. A folder that is already there is
  // no error, so `error` is set only when there is no usable folder.
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) return base::fail(error.message());
  // For "budget-abc.json" the stem is "budget-abc", so the temporary name begins with
  // "budget-abc." and shows which record it belongs to.
  return base::write_file_atomically(path, value.dump(),
                                     {.temporary_name = base::TemporaryName{
                                          .prefix = path.stem().string() + ".", .suffix = ".tmp"}});
}

// A missing, oversized or damaged file reads as switched off, never as an error. A file that
// parses is passed on as it stands, without a check of its members.
json knowledge_status(const app::AppPaths& paths, std::string_view id) {
  static const json kDefault{{"enabled", false}, {"status", "off"}};
  const auto bytes = detail::read_file_prefix(conversation_file(paths, "knowledge-status", "", id),
                                              kKnowledgeStatusMaxBytes);
  // The read stops at the limit, so a result of 4096 bytes may be a file cut short. The largest
  // status accepted is therefore 4095 bytes.
  if (!bytes || bytes->size() >= kKnowledgeStatusMaxBytes) return kDefault;
  auto parsed = base::parse_json_strict(*bytes);
  return parsed ? std::move(*parsed) : kDefault;
}

// The level the conversation's current model stands for, else the modes'
// default.
json selected_effort(const json& listed, std::string_view id, const json& modes) {
  const json* item = find_by_session_id(base::member_or_null(listed, "items"), id);
  const json* model =
      item != nullptr
          ? member_path(*item, {"projections", "values", "modelSelection", "next", "model"})
          : nullptr;
  // `get_ref` throws on a value of another type, so the text check has to come first.
  if (model != nullptr && model->is_string()) {
    const std::string& text = model->get_ref<const std::string&>();
    if (text.size() >= kEffortModelPrefix.size() && text.starts_with(kEffortModelPrefix)) {
      // A model "zelqa-abc" gives "abc". What follows the prefix is not compared with the offered
      // levels; a model without the prefix falls through to the default below.
      return text.substr(kEffortModelPrefix.size());
    }
  }
  const json* fallback = base::find_member(modes, "default");
  return fallback != nullptr && fallback->is_string() ? *fallback : json(nullptr);
}

json modes_levels(const json& modes) {
  const json* levels = base::find_member(modes, "levels");
  return levels != nullptr ? *levels : json(nullptr);
}

// Reading and setting share the id check and the fetch of the company's modes, so both fail when
// either of these does. Reading then needs a running agent for its session list, while setting
// validates the level before it asks for the agent's address.
base::Result<json> reasoning(const DshRpcServices& services, const app::AppPaths& paths,
                             const json& payload, bool set) {
  TRY_ASSIGN(const std::string id, checked_session_id(paths.dsh_home, payload));
  TRY_ASSIGN(const json modes, bridge::company_llm_modes(*services.company_llm));
  if (!set) {
    TRY_ASSIGN(const std::string url, running_dsh_url(*services.runtime));
    TRY_ASSIGN(const json listed, dsh_method_call(url, "session.list", json::object()));
    return json{{"levels", modes_levels(modes)}, {"selected", selected_effort(listed, id, modes)}};
  }
  const json* effort = base::find_member(payload, "effort");
  // A value that is not a known level and a known level that is not offered now get different
  // messages, hence two checks. This one also proves that `effort` is a text, which the later
  // `get` relies on.
  if (effort == nullptr || !effort->is_string() ||
      !is_effort_level(effort->get_ref<const std::string&>())) {
    return base::fail(std::string(kBadEffortText));
  }
  const json* levels = base::find_member(modes, "levels");
  if (levels == nullptr || !levels->is_array() ||
      std::ranges::find(*levels, *effort) == levels->end()) {
    return base::fail(std::string(kEffortUnavailableText));
  }
  TRY_ASSIGN(const std::string url, running_dsh_url(*services.runtime));
  // The agent knows a level only as a model, so "abc" is sent as "zelqa-abc". This call comes
  // before the file is written: when the agent refuses, `TRY` returns and the stored mode stays as
  // it was.
  TRY(dsh_rpc_call(url, "session/selectModel", kRequestKey,
                   {{"sessionId", id},
                    {"provider", kEffortProvider},
                    {"model", std::string(kEffortModelPrefix) + effort->get<std::string>()}}));
  TRY(replace_json_file(conversation_file(paths, "session-modes", "", id),
                        json{{"effort", *effort}}));
  return json{{"levels", modes_levels(modes)}, {"selected", *effort}};
}

// Having no prompt to show is a null answer from the store, not a failure. Errors come only from
// the account comparison, which must precede any look at the files, and from the id check.
base::Result<nlohmann::ordered_json> next_prompt(const DshRpcServices& services,
                                                 const app::AppPaths& paths, const json& payload) {
  // A sign-in of another account in another window of this program changed
  // the stored session; this one's files are no longer the user's.
  if (services.current_profile_dir() != paths.root)
    return base::fail(std::string(kAccountSwitchedText));
  TRY_ASSIGN(const std::string id, checked_session_id(paths.dsh_home, payload));
  return next_prompt_store(paths.dsh_home, id);
}

// A file that can't be read or parsed counts as no servers, so the caller can't tell it from an
// empty list.
json server_files(const app::AppPaths& paths, std::string_view id) {
  const auto text = base::read_whole_file(conversation_file(paths, "session-servers", "", id));
  if (!text) return json::array();
  auto parsed = base::parse_json_strict(*text);
  return parsed ? std::move(*parsed) : json::array();
}

base::Result<json> read_budget(const std::filesystem::path& file) {
  const auto text = base::read_whole_file(file);
  if (!text) {
    // Only a missing file means that nothing has been recorded yet. Any other read error must stay
    // an error, because a reset would otherwise start from an empty object and replace a record it
    // never saw.
    if (text.error() == ENOENT) return json::object();
    return base::fail(std::string(kBudgetUnreadableText));
  }
  auto parsed = base::parse_json_strict(*text);
  if (!parsed) return base::fail(std::string(kBudgetDamagedText));
  return std::move(*parsed);
}

base::Result<json> budget(const app::AppPaths& paths, const json& payload, bool reset) {
  TRY_ASSIGN(const std::string id, checked_session_id(paths.dsh_home, payload));
  const auto file = conversation_file(paths, "workflow-bindings", "budget-", id);
  TRY_ASSIGN(json value, read_budget(file));
  if (!reset) return value;
  // A file holding just `null` parses well and is treated like a missing one on reset; a plain
  // read returns the null itself.
  if (value.is_null()) value = json::object();
  // No member can be set on a list, number or text: a record in that shape
  // is someone else's damage, left for the administrator to see.
  if (!value.is_object()) return base::fail(std::string(kBudgetDamagedText));
  // These five members are overwritten or added, and whatever else the record holds is kept, which
  // is why the reset edits the value it read instead of writing a new one.
  value["calls"] = 0;
  value["tokens"] = 0;
  value["failures"] = 0;
  value["paused"] = false;
  value["reported"] = false;
  TRY(replace_json_file(file, value));
  return value;
}

base::Result<json> server_context(const DshRpcServices& services, const app::AppPaths& paths,
                                  const json& payload) {
  // A stopped agent is no failure here: the missing address is handed on as an empty optional, as
  // is a missing conversation id, and the answer is built from what there is.
  auto url = running_dsh_url(*services.runtime);
  return server_context_answer(paths.dsh_home, payload_session_id(payload),
                               url ? std::optional(std::move(*url)) : std::nullopt);
}

}  // namespace

// The order of the branches is part of the rules: whatever is answered above the allow-list never
// meets the path check or the list, so moving a branch across that point changes which checks
// apply to it.
base::Result<nlohmann::ordered_json> dsh_rpc_dispatch(const DshRpcServices& services,
                                                      const app::AppPaths& paths,
                                                      std::string_view method,
                                                      const json& payload) {
  if (method == "research.handoff") {
    research::HandoffServices handoff;
    handoff.account = services.research_account;
    handoff.same_account = services.same_project_account;
    // The reference to `services` stays good because `handoff` is a local of this call. The
    // agent's address is asked for when a prompt is posted, so a hand-off that fails earlier
    // doesn't need a running agent.
    handoff.post_prompt = [&services](const json& params) -> base::Result<json> {
      TRY_ASSIGN(const std::string url, running_dsh_url(*services.runtime));
      TRY_ASSIGN(const nlohmann::ordered_json answer, dsh_method_call(url, "session.prompt", params));
      // The two JSON types keep objects in different containers; going through text turns the
      // ordered answer into the plain type that the hand-off expects.
      return json::parse(answer.dump());
    };
    // A hand-off that broke off keeps the research as it was; the user may
    // try again.
    try {
      // An ordinary failure returns from here with its own message. Only an exception reaches the
      // handler below and gets the general text.
      TRY_ASSIGN(const json answer, research::research_handoff_run(paths, handoff, payload));
      return nlohmann::ordered_json(answer);
    } catch (const std::exception&) {
      return base::fail(std::string(kHandoffUnfinishedText));
    }
  }
  if (method == "session.reasoning") return reasoning(services, paths, payload, false);
  if (method == "session.nextPrompt") return next_prompt(services, paths, payload);
  if (method == "session.reasoningSet") return reasoning(services, paths, payload, true);
  if (method == "session.knowledgeStatus") {
    TRY_ASSIGN(const std::string id, checked_session_id(paths.dsh_home, payload));
    return knowledge_status(paths, id);
  }

  // This runs before the list is searched, so an unlisted method with a bad path gets the path's
  // error.
  TRY(check_payload_paths(method, payload));
  if (std::ranges::find(kAllowedMethods, method) == kAllowedMethods.end()) {
    return base::fail(std::string(kRpcNotAllowedText));
  }

  if (method == "server.files") {
    TRY_ASSIGN(const std::string id, checked_session_id(paths.dsh_home, payload));
    return server_files(paths, id);
  }
  if (method == "session.budget" || method == "session.budgetReset") {
    return budget(paths, payload, method == "session.budgetReset");
  }
  if (method == "server.context") return server_context(services, paths, payload);
  if (method == "workflow.select")
    return remote::conversation::bind_workflow_selection(paths.dsh_home, payload,
                                                         remote::compute::workflow_catalog_text());

  // What is left goes to the agent. `titles` may be null, and `get` then passes a null pointer on.
  TRY_ASSIGN(const std::string url, running_dsh_url(*services.runtime));
  return dsh_method_call(services.titles.get(), url, method, payload);
}

void register_dsh_rpc_command(command::CommandTable& table, DshRpcServices services) {
  // This must stand before the lambda, whose capture moves `services` and leaves its `session`
  // null.
  ZELQA_ASSERT(services.session != nullptr, "dsh_rpc needs the account's session");
  table.add("dsh_rpc",
            [services = std::move(services)](const command::CommandContext&, std::string method,
                                             json payload) -> base::Result<nlohmann::ordered_json> {
              // The paths come from the session held since registration, while
              // `current_profile_dir` is asked on each use; comparing the two is how `next_prompt`
              // notices a switched account.
              return dsh_rpc_dispatch(services, services.session->paths, method, payload);
            });
}

}  // namespace zelqa::agent::rpc

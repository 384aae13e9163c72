/*
 * Looks up which project a conversation belongs to and what both are called, from two JSON files
 * in the agent home, with fixed texts standing in when a file is unreadable, damaged or lacks the
 * entry. The id is checked first because it later becomes part of a file name. The workspace file
 * then gives the project, and the context record gives the conversation's name. The remaining
 * entry points build on this lookup: one passes a given id through, the other merges the result
 * into the caller's object.
 */
#include "remote/conversation/conversation_context.h"

#include <algorithm>
#include <utility>

#include "base/ascii.h"
#include "base/json_fields.h"
#include "base/json_strict.h"
#include "base/read_file.h"

namespace zelqa::remote::conversation {
namespace {

using nlohmann::json;

constexpr std::size_t kMaxConversationIdBytes = 128;

// The file's JSON, or null when it cannot be read or is no JSON.
json read_json_or_null(const std::filesystem::path& path) {
  const auto text = base::read_whole_file(path);
  if (!text) return nullptr;
  auto parsed = base::parse_json_strict(*text);
  return parsed ? std::move(*parsed) : json(nullptr);
}

bool lists_session(const json& project, std::string_view id) {
  const json& ids = base::member_or_null(project, "sessionIds");
  if (!ids.is_array()) return false;
  return std::ranges::any_of(ids, [&](const json& one) {
    return one.is_string() && one.get_ref<const std::string&>() == id;
  });
}

}  // namespace

bool is_conversation_id(std::string_view id) {
  return base::is_plain_id(id, kMaxConversationIdBytes);
}

base::Result<json> conversation_context(const std::filesystem::path& dsh_home,
                                        const std::optional<std::string>& session_id) {
  // No id means "manual", but an empty id is a value of its own and goes through the check below.
  const std::string id = session_id.value_or(std::string(kManualConversationId));
  if (!is_conversation_id(id)) return base::fail(std::string(kBadConversationIdText));
  const bool manual = id == kManualConversationId;

  std::string project_id = "unassigned";
  std::string project_name = "未归档项目";
  const json state = read_json_or_null(dsh_home / "storages" / "workspace.json");
  const json& projects = base::member_or_null(base::member_or_null(state, "tables"), "workspaces");
  if (projects.is_object()) {
    // Members in ascending key order: the first project that holds it.
    for (const auto& [key, project] : projects.items()) {
      // "manual" belongs to no project's list, so it skips this test and takes the first project
      // in key order.
      if (!manual && !(project.is_object() && lists_session(project, id))) continue;
      project_id = key;
      const std::string* title = base::member_text(project, "title");
      project_name = title != nullptr && !title->empty() ? *title : "未命名项目";
      break;
    }
  }

  std::string session_name;
  if (manual) {
    session_name = "页面提交";
  } else {
    const json record = read_json_or_null(dsh_home / "session-contexts" / (id + ".json"));
    const std::string* name = base::member_text(record, "sessionName");
    // The fallback uses the first eight bytes of the id: "a1b2c3d4e5" becomes "对话 a1b2c3d4". The
    // id is ASCII by now, so the cut cannot split a character.
    session_name = name != nullptr ? *name : "对话 " + id.substr(0, 8);
  }
  return json{{"projectId", project_id},
              {"projectName", project_name},
              {"sessionId", id},
              {"sessionName", session_name}};
}

base::Result<json> check_conversation_server(const std::filesystem::path& dsh_home,
                                             std::string_view session_id) {
  return conversation_context(dsh_home, std::string(session_id));
}

base::Result<void> session_project_names(const std::filesystem::path& dsh_home, json& context) {
  std::optional<std::string> id;
  if (context.is_object()) {
    const auto member = context.find("sessionId");
    // A "sessionId" that is not a string counts as absent, so the lookup runs for "manual" and
    // that id replaces the member below.
    if (member != context.end() && member->is_string()) id = member->get<std::string>();
  } else {
    context = json::object();
  }
  TRY_ASSIGN(json found, conversation_context(dsh_home, id));
  // Settled before the writes below. A name of another type, such as null, does not count as set
  // and is replaced.
  const auto name = context.find("sessionName");
  const bool named = name != context.end() && name->is_string();
  for (const char* key : {"projectId", "projectName", "sessionId"})
    context[key] = std::move(found[key]);
  if (!named) context["sessionName"] = std::move(found["sessionName"]);
  return base::ok();
}

}  // namespace zelqa::remote::conversation

/*
 * Carries out the application's RPC methods by calling the agent, adding local work where a method
 * needs it. dsh_method_call picks the handler, and names without one are respelled and forwarded.
 * Listing projects first runs a one-time migration, then reads the agent's state file, and groups
 * sessions by folder if that file gives nothing. The project titles feed the migration and the
 * listing, and gain an entry when a project is created. Agent errors reach the caller, except in
 * the migration and where a session falls back to its folder.
 */
#include "agent/rpc/dsh_method_call.h"

#include <algorithm>
#include <map>
#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "agent/rpc/dsh_rpc_client.h"
#include "agent/rpc/dsh_workspace_state.h"
#include "app/path_text.h"
#include "base/atomic_file.h"
#include "base/json_fields.h"
#include "base/uuid.h"

namespace zelqa::agent::rpc {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// Two spellings of one folder, as this program compares them.
std::string path_key(std::string_view path) {
  // Lowers only ASCII letters, so "/Data/Lab" and "/data/lab" share a key while the bytes of other
  // UTF-8 characters stay as they are. The key is for comparing; the agent is sent the original
  // spelling.
  std::string key = app::to_forward_slashes(path);
  std::ranges::transform(key, key.begin(), [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return key;
}

// Builds a fresh request holding at most one member, a project id or a folder; the other members
// of `params` are not sent.
base::Result<json> create_session(const std::string& url, const json& params) {
  json request = json::object();
  const std::string* workspace = base::member_text(params, "workspaceId");
  if (workspace != nullptr && !workspace->empty()) {
    if (is_workspace_folder_reference(*workspace)) {
      // A folder rather than a project id: its project first.
      const auto created = dsh_rpc_call(url, "workspace/create", kRequestKey, {{"path", *workspace}});
      // Points into `created`, which must stay alive while the id is read. The contains test comes
      // first because operator[] on a const object needs an existing key.
      const json* project = created && created->is_object() && created->contains("workspace")
                                ? &(*created)["workspace"]
                                : nullptr;
      if (const std::string* id =
              project != nullptr ? base::member_text(*project, "workspaceId") : nullptr) {
        request["workspaceId"] = *id;
      } else {
        // Without a project id from the agent, the session is still created, in the folder itself.
        request["cwd"] = *workspace;
      }
    } else {
      request["workspaceId"] = *workspace;
    }
  }
  return dsh_rpc_call(url, "session/create", kRequestKey, std::move(request));
}

// Gathers folders from the project titles and from the agent's sessions, then creates a project
// for each one that still exists and is not yet known.
void migrate_projects_once(const ProjectTitlesFile& titles, const std::string& url) {
  // The marker lies beside the titles file, so each agent home is migrated separately.
  const auto marker = titles.path().parent_path() / kWorkspaceMigrationMarker;
  // A marker that cannot be looked up counts as missing.
  std::error_code error;
  if (std::filesystem::exists(marker, error)) return;
  std::set<std::string> known;
  if (const auto state = read_dsh_workspace_state(&titles)) {
    for (const auto& item : state->items) {
      if (const std::string* path = base::member_text(item, "path")) known.insert(path_key(*path));
    }
  }
  std::set<std::string> candidates;
  const json names = titles.load();
  if (names.is_object()) {
    for (const auto& [path, title] : names.items()) candidates.insert(path);
  }
  // A failed listing is tolerated: the folders from the titles are still migrated.
  if (const auto listed = dsh_rpc_call(url, "session/list", kSessionListKey, json::object());
      listed && listed->is_object() && (*listed).contains("items") && (*listed)["items"].is_array()) {
    for (const auto& item : (*listed)["items"]) {
      const std::string* cwd = base::member_text(item, "cwd");
      if (cwd != nullptr && !cwd->empty()) candidates.insert(*cwd);
    }
  }
  for (const auto& path : candidates) {
    std::error_code ignored;
    // If the state lists "/data/lab", a candidate "/Data/Lab" is skipped here; so is a folder that
    // was deleted.
    if (!std::filesystem::is_directory(path, ignored) || known.contains(path_key(path))) continue;
    static_cast<void>(dsh_rpc_call(url, "workspace/create", kRequestKey, {{"path", path}}));
  }
  // Written whatever the calls above returned, so a refused folder is not tried again. If this
  // write fails, the next listing repeats the migration.
  static_cast<void>(base::write_file_atomically(marker, "1"));
}

ordered_json workspace_list(ordered_json items, ordered_json archived_session_ids) {
  ordered_json answer = ordered_json::object();
  answer["items"] = std::move(items);
  answer["archivedSessionIds"] = std::move(archived_session_ids);
  return answer;
}

base::Result<ordered_json> list_workspaces_answer(const ProjectTitlesFile* titles, const std::string& url) {
  // Must come before the state is read, so that projects just created can appear in this answer.
  if (titles != nullptr && titles->path().has_parent_path()) migrate_projects_once(*titles, url);
  if (auto state = read_dsh_workspace_state(titles)) {
    return workspace_list(std::move(state->items), std::move(state->archivedSessionIds));
  }
  TRY_ASSIGN(const json listed, dsh_rpc_call(url, "session/list", kSessionListKey, json::object()));
  // Keyed by the exact folder text; the map also puts the fallback's projects in path order.
  std::map<std::string, json> groups;
  if (listed.is_object() && listed.contains("items") && listed["items"].is_array()) {
    for (const auto& item : listed["items"]) {
      const std::string* cwd = base::member_text(item, "cwd");
      if (cwd == nullptr || cwd->empty()) continue;
      const std::string* id = base::member_text(item, "sessionId");
      // try_emplace keeps an existing group: sessions s1 and s2 in "/a" and s3 in "/b" give two
      // projects, with two sessions and one.
      auto [group, added] = groups.try_emplace(*cwd, json::array());
      group->second.push_back(id != nullptr ? *id : std::string());
    }
  }
  const json names = titles != nullptr ? titles->load() : json::object();
  if (names.is_object()) {
    // Adds titled projects that have no session, with an empty list, and leaves groups already
    // filled untouched.
    for (const auto& [path, title] : names.items()) groups.try_emplace(path, json::array());
  }
  ordered_json items = ordered_json::array();
  for (auto& [path, sessions] : groups) {
    // A folder without a stored title is shown by the last part of its path.
    const std::string* title = base::member_text(names, path);
    items.push_back(workspace_item(path, title != nullptr ? *title : app::path_basename(path), path,
                                   std::move(sessions), ""));
  }
  return workspace_list(std::move(items), ordered_json::array());
}

base::Result<json> create_workspace(const ProjectTitlesFile* titles, const std::string& url,
                                    const json& params) {
  const std::string* path = base::member_text(params, "path");
  // Without a path the agent is not called; the caller gets a normal answer with `created` false
  // and an empty id.
  if (path == nullptr || path->empty()) {
    return json{{"created", false}, {"workspace", {{"workspaceId", ""}}}};
  }
  // An agent error returns from here, so a refused project leaves no title behind.
  TRY_ASSIGN(json value, dsh_rpc_call(url, "workspace/create", kRequestKey, {{"path", *path}}));
  if (titles != nullptr) {
    titles->update([&](json& names) {
      if (!names.is_object()) names = json::object();
      // A title already stored wins, so creating the same folder again does not undo it.
      if (!names.contains(*path)) names[*path] = app::path_basename(*path);
    });
  }
  return value;
}

// The agent's refusal is passed on; success, or nothing to send, is {"ok": true}.
base::Result<json> ok_unless_refused(const base::Result<json>& outcome) {
  if (!outcome) return base::fail(outcome.error().message);
  return json{{"ok", true}};
}

}  // namespace

base::Result<ordered_json> dsh_method_call(const ProjectTitlesFile* titles, const std::string& url,
                                           std::string_view method, json params) {
  if (method == "session.list") return dsh_rpc_call(url, "session/list", kSessionListKey, json::object());
  if (method == "session.create") return create_session(url, params);
  if (method == "session.prompt") {
    // A request id given by the caller is kept; a new one is made only when it is missing.
    if (params.is_object() && !params.contains("requestId")) params["requestId"] = base::new_uuid_text();
    return dsh_rpc_call(url, "session/prompt", kRequestKey, std::move(params));
  }
  if (method == "workspace.list") return list_workspaces_answer(titles, url);
  if (method == "workspace.create") return create_workspace(titles, url, params);
  if (method == "workspace.rename") {
    const std::string* id = base::member_text(params, "workspaceId");
    const std::string* title = base::member_text(params, "title");
    // A missing id or title counts as nothing to rename and is answered with success, without a
    // call.
    if (id == nullptr || title == nullptr) return json{{"ok", true}};
    return ok_unless_refused(
        dsh_rpc_call(url, "workspace/rename", kRequestKey, {{"workspaceId", *id}, {"title", *title}}));
  }
  if (method == "workspace.delete") {
    const std::string* id = base::member_text(params, "workspaceId");
    if (id == nullptr) return json{{"ok", true}};
    return ok_unless_refused(dsh_rpc_call(url, "workspace/delete", kRequestKey, {{"workspaceId", *id}}));
  }
  std::string agent_method(method);
  // Replaces the first dot only: "workspace.archiveSession" becomes "workspace/archiveSession",
  // and "a.b.c" would become "a/b.c".
  if (const auto dot = agent_method.find('.'); dot != std::string::npos) agent_method[dot] = '/';
  return dsh_rpc_call(url, agent_method, kRequestKey, std::move(params));
}

// With null titles, "workspace.list" would skip the migration and "workspace.create" would store
// no title.
base::Result<ordered_json> dsh_method_call(const std::string& url, std::string_view method, json params) {
  return dsh_method_call(nullptr, url, method, std::move(params));
}

}  // namespace zelqa::agent::rpc

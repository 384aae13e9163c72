/*
 * Turns project and conversation operations into agent method calls and checks the shape of each
 * answer before using it. Project set-up and folder registration stop silently on a failed call,
 * while creating or deleting a conversation returns a result that the caller can report. Deletion
 * goes on from the agent to the stored files.
 */
#include "agent/session_workspace_ops.h"

#include "agent/dsh_method_call.h"
#include "app/session_files.h"

namespace zelqa::agent {

using nlohmann::json;

void create_or_rename_workspace(const app::ProjectTitlesFile* titles, const std::string& url,
                                const std::string& workspace) {
  const auto created = dsh_method_call(titles, url, "workspace.create", {{"path", workspace}});
  if (!created || !created->is_object()) return;
  const auto flag = created->find("created");
  const auto project = created->find("workspace");
  // A project that was already there answers without a true "created", and stopping here keeps its
  // present title from being overwritten by the default one.
  if (flag == created->end() || *flag != true || project == created->end() || !project->is_object()) return;
  const auto id = project->find("workspaceId");
  if (id == project->end() || !id->is_string()) return;
  static_cast<void>(dsh_method_call(titles, url, "workspace.rename",
                                    {{"workspaceId", *id}, {"title", std::string(kDefaultProjectTitle)}}));
}

void list_workspaces(const app::ProjectTitlesFile* titles, const std::string& url, FilesServer& files_server) {
  const auto listed = dsh_method_call(titles, url, "workspace.list", json::object());
  if (!listed || !listed->is_object() || !listed->contains("items") || !(*listed)["items"].is_array()) return;
  for (const json& item : (*listed)["items"]) {
    // An entry that is no object or has no text "path" is passed over, so one odd entry does not
    // stop the rest from being registered.
    if (!item.is_object()) continue;
    const auto path = item.find("path");
    if (path != item.end() && path->is_string()) files_server.add_root(path->get<std::string>());
  }
}

base::Result<std::string> new_dsh_session(const std::string& url, const std::string& workspace_id) {
  TRY_ASSIGN(const json created, dsh_method_call(url, "session.create", {{"workspaceId", workspace_id}}));
  // An answer that came through but names no conversation is turned into an error, so that a
  // caller never receives an empty id as a success.
  if (!created.is_object()) return base::fail(std::string(kNoSessionIdText));
  const auto id = created.find("sessionId");
  if (id == created.end() || !id->is_string()) return base::fail(std::string(kNoSessionIdText));
  return id->get<std::string>();
}

bool is_deletable_session_id(std::string_view id) {
  // Without separators and dots, the id cannot form ".." or name a deeper path when file names are
  // built from it: "session-7f" passes, "session-a/b" does not.
  return id.starts_with("session-") && id.find_first_of("/\\.") == std::string_view::npos;
}

base::Result<std::uint32_t> delete_session_for_good(const std::optional<std::string>& url,
                                                    const std::filesystem::path& sessions_dir,
                                                    const std::string& session_id) {
  if (!is_deletable_session_id(session_id)) return base::fail(std::string(kBadSessionIdText));
  if (url) {
    // Archiving is attempted first and its result ignored, so removing the files does not depend
    // on the agent's answer.
    static_cast<void>(dsh_method_call(*url, "workspace.archiveSession", {{"sessionId", session_id}}));
  }
  return app::clear_session_files(sessions_dir, session_id);
}

}  // namespace zelqa::agent

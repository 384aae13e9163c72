/*
 * Takes the conversation id and local paths out of a payload and checks them before they are used.
 * A failed check stops the call with its message; absent or non-text path members are passed over.
 */
#include "agent/rpc/dsh_rpc_payload.h"

#include "app/local_path.h"
#include "base/json_fields.h"
#include "remote/conversation/conversation_context.h"

namespace zelqa::agent::rpc {

using nlohmann::json;

std::optional<std::string> payload_session_id(const json& payload) {
  return base::member_string(payload, "sessionId");
}

base::Result<std::string> checked_session_id(const std::filesystem::path& dsh_home,
                                             const json& payload) {
  auto id = payload_session_id(payload);
  if (!id) return base::fail(std::string(kChooseConversationText));
  // A missing id has already failed with its own message, so this check sees only a real text.
  TRY(remote::conversation::check_conversation_server(dsh_home, *id));
  return std::move(*id);
}

bool is_workspace_folder_reference(std::string_view workspace_id) {
  return workspace_id.find_first_of("\\/:") != std::string_view::npos;
}

base::Result<void> check_payload_paths(std::string_view method, const json& payload) {
  // A payload that is no object has no members to check and passes.
  if (!payload.is_object()) return base::ok();
  for (const char* key : {"path", "cwd"}) {
    const auto member = payload.find(key);
    if (member != payload.end() && member->is_string())
      TRY(app::validate_local_path(member->get_ref<const std::string&>()));
  }
  if (method == "session.create") {
    const auto project = payload.find("workspaceId");
    // A project id such as "abc" is left to the agent, while "C:\work" holds ":" and "\" and is
    // checked as a folder.
    if (project != payload.end() && project->is_string() &&
        is_workspace_folder_reference(project->get_ref<const std::string&>())) {
      TRY(app::validate_local_path(project->get_ref<const std::string&>()));
    }
  }
  return base::ok();
}

}  // namespace zelqa::agent::rpc

// The agent shell's registry of projects ("workspace.json" in the "storages"
// folder of the agent home) as the application reads it, and the re-check of
// the signed-in account around a project hand-off.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "records/hub_account.h"

namespace zelqa::account {
class AccountContext;
}  // namespace zelqa::account

namespace zelqa::app {

inline constexpr std::string_view kProjectAccountChanged = "登录已变化，请重新打开项目后再交接";

// The record the front end receives for one project: {"path", "sessionIds",
// "title", "updatedAt", "workspaceId"}, the entry's values passed on unchanged
// ("" or [] when missing). Nothing when `workspaces` (the registry's
// "/tables/workspaces") has no member `workspace_id`.
std::optional<nlohmann::json> workspace_record(const nlohmann::json& workspaces,
                                               std::string_view workspace_id);

// True when the workspace holds the conversation: the id is listed in
// "/global/workspaceIds" (when that is an array) and the entry's "sessionIds"
// holds the conversation id.
bool workspace_holds_session(const nlohmann::json& registry, std::string_view session_id,
                             std::string_view workspace_id, const nlohmann::json& entry);

// Succeeds when the account signed in now may use the application and is the
// account `started_as`; fails with the access check's text, or with
// kProjectAccountChanged when another account signed in meanwhile.
base::Result<void> ensure_same_project_account(account::AccountContext& account,
                                               const std::filesystem::path& account_root,
                                               const records::User& started_as);

}  // namespace zelqa::app

// The agent's own state file "workspace.json", beside the project-titles file
// in the agent home's "storages" folder: its projects in their order and the
// ids of its archived conversations.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/rpc/project_titles.h"

namespace zelqa::agent::rpc {

inline constexpr const char* kDshStateFileName = "workspace.json";

struct WorkspaceState {
  // One object per project, its members in this order: `workspaceId`,
  // `title`, `path`, `sessionIds`, `updatedAt`.
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  nlohmann::ordered_json archivedSessionIds = nlohmann::ordered_json::array();
};

// One project of the list, with its members in the order above.
nlohmann::ordered_json workspace_item(std::string_view workspace_id, nlohmann::json title,
                                      nlohmann::json path, nlohmann::json session_ids,
                                      nlohmann::json updated_at);

// The state read from the text of a state file; nothing when it is not JSON
// or lacks the projects object "/tables/workspaces".
std::optional<WorkspaceState> parse_dsh_workspace_state(std::string_view text);

// The state file of the folder that holds `titles`; nothing without a titles
// file, or when the state file is missing or unreadable.
std::optional<WorkspaceState> read_dsh_workspace_state(const ProjectTitlesFile* titles);

}  // namespace zelqa::agent::rpc

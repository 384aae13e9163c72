// The agent's own state file "workspace.json", beside the project-titles file
// in the agent home's "storages" folder: its projects in their order and the
// ids of its archived conversations.
#pragma once

#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "agent/rpc/project_titles.h"

namespace zelqa::agent::rpc {

inline constexpr const char* kDshStateFileName = "workspace.json";

struct WorkspaceState {
  // One object per project: `workspaceId`, `title`, `path`, `updatedAt`, `sessionIds`.
  nlohmann::json items = nlohmann::json::array();
  nlohmann::json archivedSessionIds = nlohmann::json::array();
};

// The state read from the text of a state file; nothing when it is not JSON
// or lacks the projects object "/tables/workspaces".
std::optional<WorkspaceState> parse_dsh_workspace_state(std::string_view text);

// The state file of the folder that holds `titles`; nothing without a titles
// file, or when the state file is missing or unreadable.
std::optional<WorkspaceState> read_dsh_workspace_state(const ProjectTitlesFile* titles);
// The same for the process's titles file.
std::optional<WorkspaceState> read_dsh_workspace_state();

}  // namespace zelqa::agent::rpc

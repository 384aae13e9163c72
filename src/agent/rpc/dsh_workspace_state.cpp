#include "agent/rpc/dsh_workspace_state.h"

#include <string>
#include <vector>

#include "base/json_strict.h"
#include "base/read_file.h"

namespace zelqa::agent::rpc {

namespace {

nlohmann::json member_or(const nlohmann::json& record, const char* name, nlohmann::json fallback) {
  if (!record.is_object()) return fallback;
  const auto found = record.find(name);
  return found != record.end() ? *found : fallback;
}

const nlohmann::json* at_pointer(const nlohmann::json& root, const char* first, const char* second) {
  if (!root.is_object()) return nullptr;
  const auto outer = root.find(first);
  if (outer == root.end() || !outer->is_object()) return nullptr;
  const auto inner = outer->find(second);
  return inner != outer->end() ? &*inner : nullptr;
}

}  // namespace

nlohmann::ordered_json workspace_item(std::string_view workspace_id, nlohmann::json title,
                                      nlohmann::json path, nlohmann::json session_ids,
                                      nlohmann::json updated_at) {
  nlohmann::ordered_json item = nlohmann::ordered_json::object();
  item["workspaceId"] = workspace_id;
  item["title"] = std::move(title);
  item["path"] = std::move(path);
  item["sessionIds"] = std::move(session_ids);
  item["updatedAt"] = std::move(updated_at);
  return item;
}

std::optional<WorkspaceState> parse_dsh_workspace_state(std::string_view text) {
  // The agent writes this file; a repeated key or a very deep nesting is not
  // a state this program can trust.
  const auto parsed = base::parse_json_strict(text);
  if (!parsed) return std::nullopt;
  const nlohmann::json* workspaces = at_pointer(*parsed, "tables", "workspaces");
  if (workspaces == nullptr || !workspaces->is_object()) return std::nullopt;

  WorkspaceState state;
  if (const nlohmann::json* archived = at_pointer(*parsed, "global", "archivedSessionIds")) {
    state.archivedSessionIds = nlohmann::ordered_json(*archived);
  }
  std::vector<std::string> order;
  const nlohmann::json* ids = at_pointer(*parsed, "global", "workspaceIds");
  bool ids_are_texts = ids != nullptr && ids->is_array();
  if (ids_are_texts) {
    for (const auto& id : *ids) {
      if (!id.is_string()) {
        ids_are_texts = false;
        break;
      }
    }
  }
  if (ids_are_texts) {
    for (const auto& id : *ids) order.push_back(id.get<std::string>());
  } else {
    // The members in the file's order, which the strict reading's sorted map
    // has lost; the text has passed that reading, so its depth is bounded.
    const auto ordered = nlohmann::ordered_json::parse(text, nullptr, false);
    for (const auto& [id, record] : ordered["tables"]["workspaces"].items()) order.push_back(id);
  }
  for (const auto& id : order) {
    const auto record = workspaces->find(id);
    if (record == workspaces->end()) continue;
    state.items.push_back(workspace_item(id, member_or(*record, "title", ""),
                                         member_or(*record, "path", ""),
                                         member_or(*record, "sessionIds", nlohmann::json::array()),
                                         member_or(*record, "updatedAt", "")));
  }
  return state;
}

std::optional<WorkspaceState> read_dsh_workspace_state(const ProjectTitlesFile* titles) {
  if (titles == nullptr || !titles->path().has_parent_path()) return std::nullopt;
  const auto text = base::read_whole_file(titles->path().parent_path() / kDshStateFileName);
  if (!text) return std::nullopt;
  return parse_dsh_workspace_state(*text);
}

}  // namespace zelqa::agent::rpc

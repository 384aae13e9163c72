/*
 * Turns the agent's state text into a project list for the page. The strict parse supplies the
 * records, and a separate list of ids supplies their order: the file's own `workspaceIds` when
 * usable, else the order in which the records are written. Reading from disk only locates the file
 * beside the titles file and hands its text to the parser.
 */
#include "agent/rpc/dsh_workspace_state.h"

#include <string>
#include <vector>

#include "base/json_fields.h"
#include "base/json_strict.h"
#include "base/read_file.h"

namespace zelqa::agent::rpc {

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
  const nlohmann::json* workspaces =
      base::find_member(base::member_or_null(*parsed, "tables"), "workspaces");
  if (workspaces == nullptr || !workspaces->is_object()) return std::nullopt;

  WorkspaceState state;
  if (const nlohmann::json* archived =
          base::find_member(base::member_or_null(*parsed, "global"), "archivedSessionIds")) {
    // Copied without a check of its shape; when the member is absent, the default empty list
    // stays.
    state.archivedSessionIds = nlohmann::ordered_json(*archived);
  }
  std::vector<std::string> order;
  const nlohmann::json* ids =
      base::find_member(base::member_or_null(*parsed, "global"), "workspaceIds");
  bool ids_are_texts = ids != nullptr && ids->is_array();
  if (ids_are_texts) {
    for (const auto& id : *ids) {
      if (!id.is_string()) {
        // One entry that is not a text discards the whole list, and the order then comes from the
        // records.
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
    // Indexing a const value needs keys that exist; the strict reading has already found both
    // "tables" and "workspaces".
    for (const auto& [id, record] : ordered["tables"]["workspaces"].items()) order.push_back(id);
  }
  for (const auto& id : order) {
    const auto record = workspaces->find(id);
    // An id without a record is skipped. A record that a usable list doesn't name is left out, and
    // an id named twice appears twice.
    if (record == workspaces->end()) continue;
    state.items.push_back(workspace_item(
        id, base::member_or(*record, "title", ""), base::member_or(*record, "path", ""),
        base::member_or(*record, "sessionIds", nlohmann::json::array()),
        base::member_or(*record, "updatedAt", "")));
  }
  return state;
}

std::optional<WorkspaceState> read_dsh_workspace_state(const ProjectTitlesFile* titles) {
  // The folder is known only through the titles file, so without one there is nowhere to look.
  if (titles == nullptr || !titles->path().has_parent_path()) return std::nullopt;
  const auto text = base::read_whole_file(titles->path().parent_path() / kDshStateFileName);
  if (!text) return std::nullopt;
  return parse_dsh_workspace_state(*text);
}

}  // namespace zelqa::agent::rpc

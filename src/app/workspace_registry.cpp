/*
 * Looks up projects in the registry's JSON and compares the signed-in account with an earlier one.
 * The lookups check shapes as they go, so a missing or mistyped container yields a default,
 * nothing or false rather than an exception. No state is kept between calls.
 */
#include "app/workspace_registry.h"

#include <algorithm>
#include <string>

#include "account/access_check.h"

namespace zelqa::app {
namespace {

using Json = nlohmann::json;

bool array_holds_text(const Json& array, std::string_view text) {
  // The type test must come first: get_ref throws on an item that is not a string.
  return array.is_array() && std::ranges::any_of(array, [&](const Json& item) {
           return item.is_string() && item.get_ref<const std::string&>() == text;
         });
}

// The pointer leads into `value`, so it is good only while that lives unchanged.
const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

}  // namespace

std::optional<Json> workspace_record(const Json& workspaces, std::string_view workspace_id) {
  if (!workspaces.is_object()) return std::nullopt;
  const auto found = workspaces.find(workspace_id);
  if (found == workspaces.end()) return std::nullopt;
  const Json& entry = *found;
  // The fallback stands in for an absent key only: {"title":null} keeps its null title and gets ""
  // as path.
  const auto member_or = [&](const char* key, Json fallback) {
    if (entry.is_object()) {
      if (const auto it = entry.find(key); it != entry.end()) return *it;
    }
    return fallback;
  };
  return Json{
      {"workspaceId", std::string(workspace_id)},
      {"title", member_or("title", "")},
      {"path", member_or("path", "")},
      {"sessionIds", member_or("sessionIds", Json::array())},
      {"updatedAt", member_or("updatedAt", "")},
  };
}

bool workspace_holds_session(const Json& registry, std::string_view session_id,
                             std::string_view workspace_id, const Json& entry) {
  const Json* global = member(registry, "global");
  const Json* listed = global != nullptr ? member(*global, "workspaceIds") : nullptr;
  // Only an array can rule a workspace out: ["a"] refuses "b" and [] refuses every id, while
  // without an array the entry alone decides.
  if (listed != nullptr && listed->is_array() && !array_holds_text(*listed, workspace_id)) return false;
  if (!entry.is_object()) return false;
  const auto sessions = entry.find("sessionIds");
  return sessions != entry.end() && array_holds_text(*sessions, session_id);
}

base::Result<void> ensure_same_project_account(account::AccountContext& account,
                                               const std::filesystem::path& account_root,
                                               const records::User& started_as) {
  TRY_ASSIGN(const records::User now, account::ensure_hub_access(account, account_root, ""));
  // Only the ids are compared, so other changes to the same account's record pass.
  if (now.id != started_as.id) return base::fail(std::string(kProjectAccountChanged));
  return base::ok();
}

}  // namespace zelqa::app

/*
 * Assembles the JSON context of a conversation from what is stored under the agent home and, when
 * an agent address is given, from the agent's own session list. A failure to build the stored
 * context or to add the names ends the call with that error, while a failed agent call only leaves
 * the stored name in place. The look-up helpers hand out pointers into the JSON they were given,
 * so that JSON must outlive the result.
 */
#include "agent/rpc/server_context.h"

#include <algorithm>
#include <array>
#include <utility>

#include "agent/rpc/dsh_method_call.h"
#include "base/json_fields.h"
#include "base/utf8.h"
#include "remote/conversation/conversation_context.h"

namespace zelqa::agent::rpc {

using nlohmann::json;

const json* find_by_session_id(const json& items, std::string_view session_id) {
  if (!items.is_array()) return nullptr;
  for (const json& item : items) {
    if (base::member_string(item, "sessionId") == session_id) return &item;
  }
  return nullptr;
}

const json* member_path(const json& value, std::initializer_list<std::string_view> keys) {
  const json* at = &value;
  for (const std::string_view key : keys) {
    at = base::find_member(*at, key);
    if (at == nullptr) return nullptr;
  }
  return at;
}

bool is_effort_level(std::string_view text) {
  static constexpr std::array<std::string_view, 4> kLevels{"none", "low", "high", "max"};
  return std::ranges::find(kLevels, text) != kLevels.end();
}

base::Result<json> server_context_answer(const std::filesystem::path& dsh_home,
                                         const std::optional<std::string>& session_id,
                                         const std::optional<std::string>& url) {
  TRY_ASSIGN(json context, remote::conversation::conversation_context(dsh_home, session_id));
  // Without an id there is no list entry to look for, and the name step at the end is skipped too.
  if (!session_id) return context;
  if (url) {
    // The agent's own title names the conversation; without it the stored
    // name stands.
    // Held as json: the look-ups below point into it.
    if (const base::Result<json> listed = dsh_method_call(*url, "session.list", json::object());
        listed && listed->is_object()) {
      const json* item = find_by_session_id(base::member_or_null(*listed, "items"), *session_id);
      // A null passes down the chain: no matching item gives no title, and the stored name then
      // stays as it is.
      const json* title =
          item != nullptr ? member_path(*item, {"projections", "values", "title"}) : nullptr;
      if (title != nullptr && title->is_string() &&
          !base::is_blank(title->get_ref<const std::string&>())) {
        context["sessionName"] = *title;
      }
    }
  }
  TRY(remote::conversation::session_project_names(dsh_home, context));
  return context;
}

}  // namespace zelqa::agent::rpc

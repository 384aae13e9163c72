/*
 * Turns the arguments of an agent's tool call into a server id, a session id and the body to send,
 * shaped by the ToolBody. The ids are read from the untouched arguments first, because some shapes
 * then remove them from the body, which is a copy.
 */
#include "remote/compute/compute_tool_call.h"

#include <utility>

#include "base/json_fields.h"

namespace zelqa::remote::compute {
namespace {

using nlohmann::json;

// Removes `key` from `object` and gives it when it was a text.
std::optional<std::string> take_text(json& object, std::string_view key) {
  // The text is taken before the erase, which happens whatever the value's type. `object` must be
  // a JSON object, since erasing by key throws on other types.
  std::optional<std::string> text = base::member_string(object, key);
  object.erase(key);
  return text;
}

}  // namespace

ComputeToolCall compute_tool_call(ToolBody shape, const json& arguments) {
  ComputeToolCall call{.server_id = base::member_string_or(arguments, "serverId"),
                       .session_id = base::member_string(arguments, "_sessionId")};
  switch (shape) {
    case ToolBody::as_sent:
      call.body = arguments;
      break;
    // Built from nothing, so other arguments are dropped: {"_sessionId": "s1", "mode": "m", "x":
    // 1} gives {"context": {"sessionId": "s1"}, "mode": "m"}.
    case ToolBody::placement:
      // The conversation goes as sent: the operation reads it only when it is
      // a text.
      call.body = {{"context", {{"sessionId", base::member_or(arguments, "_sessionId", nullptr)}}}};
      for (const char* key : {"mode", "confirmation"})
        if (const json* value = base::find_member(arguments, key)) call.body[key] = *value;
      break;
    case ToolBody::conversation:
    case ToolBody::prepare: {
      call.body = arguments;
      // Erasing by key would throw on a non-object, so such a body goes on unchanged.
      if (!call.body.is_object()) break;
      call.body.erase("serverId");
      call.body.erase("_sessionId");
      if (shape == ToolBody::conversation) break;
      call.body.erase("context");
      call.body.erase("_zelqaRecoveryExecutionId");
      // Both are taken before the test below, so they leave the body even when one is missing and
      // no recovery is set.
      auto call_id = take_text(call.body, "_zelqaRecoveryCallId");
      auto args_hash = take_text(call.body, "_zelqaRecoveryArgsHash");
      if (call.session_id && call_id && args_hash)
        call.recovery = PrepareRecoveryIds{.session_id = *call.session_id,
                                           .call_id = std::move(*call_id),
                                           .args_hash = std::move(*args_hash)};
      break;
    }
  }
  return call;
}

}  // namespace zelqa::remote::compute

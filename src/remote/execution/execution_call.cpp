/*
 * Turns the JSON arguments of a tool call into typed values, or into the error text of the first
 * check that fails. Both decoders go through the same scope reader, so a server or session id is
 * judged alike for running, reading and stopping. Members fall into two kinds: strict ones fail
 * the call on a wrong type, lenient ones fall back to missing or to a default.
 */
#include "remote/execution/execution_call.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/json_fields.h"
#include "remote/execution/durable_execution.h"
#include "remote/execution/execution_request.h"

namespace zelqa::remote::execution {
namespace {

using nlohmann::json;

// A text or nothing: absent and null are nothing, another value fails.
base::FieldResult<std::optional<std::string>> optional_text(const base::FieldReader& fields,
                                                            std::string_view name) {
  return fields.nullable(name, base::read_string);
}

// A text, or nothing for any other value: the member is one a call may leave
// out or give wrong without harm.
std::optional<std::string> text_if_any(const base::FieldReader& fields, std::string_view name) {
  // The outer result is the decoding error and the inner optional the absence; both end as nothing
  // here.
  auto text = fields.field(name, base::read_string);
  return text ? std::move(*text) : std::nullopt;
}

bool blank(std::string_view text) {
  // An empty text is blank too, since all_of holds for no characters. The range from tab to
  // carriage return takes in newline, vertical tab and form feed.
  return std::ranges::all_of(text,
                             [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

std::int64_t wait_seconds(const base::FieldReader& fields) {
  const json* value = fields.find("timeoutSeconds");
  if (value == nullptr) return kDefaultWaitSeconds;
  // Capped before the cast: a value above the signed maximum would otherwise turn negative. 0
  // passes through unchanged and means no limit.
  if (auto seconds = base::read_integer<std::uint64_t>(*value))
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(*seconds, std::numeric_limits<std::int64_t>::max()));
  return kDefaultWaitSeconds;
}

base::Result<ExecutionScope> scope_of(const base::FieldReader& fields) {
  auto server_id = optional_text(fields, "serverId");
  // Only a value of the wrong type fails here. A missing server id passes as nothing, and
  // build_execution_request refuses it later with the same text.
  if (!server_id) return base::fail(kServerIdMissingText);
  TRY_ASSIGN(auto session_id, base::to_result(optional_text(fields, "_sessionId")));
  return ExecutionScope{.server_id = std::move(*server_id), .session_id = std::move(session_id)};
}

}  // namespace

json id_json(const std::optional<std::string>& text) { return text ? json(*text) : json(nullptr); }

base::Result<ExecuteCall> execute_call(const json& arguments) {
  const auto fields = base::FieldReader::members_of(arguments);
  auto command = text_if_any(fields, "command");
  if (!command || blank(*command)) return base::fail(kCommandMissingText);
  // The size counts bytes, not characters: exactly 4,194,304 still passes, one more is refused.
  if (command->size() > kMaxDurableCommandBytes || command->find('\0') != std::string::npos)
    return base::fail(kCommandTooLargeText);
  TRY_ASSIGN(auto recovery, recovery_ids_from_args(arguments));
  TRY_ASSIGN(auto scope, scope_of(fields));
  TRY_ASSIGN(auto description, base::to_result(optional_text(fields, "description")));
  return ExecuteCall{.scope = std::move(scope),
                     .command = std::move(*command),
                     .description = std::move(description),
                     .execution_id = text_if_any(fields, "executionId"),
                     .wait_seconds = wait_seconds(fields),
                     .recovery = std::move(recovery)};
}

base::Result<ExecutionLookup> execution_lookup(const json& arguments) {
  const auto fields = base::FieldReader::members_of(arguments);
  TRY_ASSIGN(auto scope, scope_of(fields));
  return ExecutionLookup{.scope = std::move(scope),
                         .execution_id = text_if_any(fields, "executionId")};
}

}  // namespace zelqa::remote::execution

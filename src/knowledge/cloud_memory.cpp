/*
 * Turns one memory action into one HTTP request and cuts the reply down to a fixed set of members.
 * A call to cloud_memory_dispatch first checks the action and its arguments, then takes the
 * account's token, sends, parses the body, and takes the token a second time before the reply is
 * read. Each failure leaves as one of the fixed texts of the header, so neither the server's
 * wording nor the transport's reaches the caller. No state is shared between calls.
 */
#include "knowledge/cloud_memory.h"

#include <array>
#include <cstdint>
#include <optional>

#include "account/access_check.h"
#include "account/hub_address.h"
#include "base/json_strict.h"
#include "net/http_client.h"

namespace zelqa::knowledge {
namespace {

using nlohmann::json;

// A double still tells each integer up to this one from its neighbours; 2^53 and 2^53 + 1 already
// fall on the same double.
constexpr std::int64_t kMostId = 9'007'199'254'740'991;  // 2^53 - 1
constexpr std::array<std::string_view, 5> kRecordCopies = {"weight", "source", "last_used_at", "created_at",
                                                           "updated_at"};
constexpr std::array<std::string_view, 3> kProfileLists = {"topics", "preferences", "habits"};
constexpr std::array<std::string_view, 3> kTermKeys = {"term", "text", "weight"};

auto fail_with(std::string_view text) { return base::fail(std::string(text)); }

struct MemoryRequest {
  std::string method;
  std::string path;
  std::optional<std::string> body;
};

// Accepts 1 to kMostId; 0 and negative numbers give nullopt. The same check guards the id of an
// outgoing "delete" and the ids in a "get" reply, so an id that was let through to the page can be
// sent back.
std::optional<std::int64_t> memory_id(const json& value) {
  const auto id = base::json_integer<std::int64_t>(value);
  if (!id || *id < 1 || *id > kMostId) return std::nullopt;
  return id;
}

// Null when `object` is no object or lacks the name, so a reply that failed to parse can be passed
// in as it is. A member that is present with the value null gives a non-null pointer. The pointer
// refers into `object` and is valid only while that lives unchanged.
const json* member(const json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

base::Result<MemoryRequest> memory_request(std::string_view action, const json& body) {
  if (action == "get") return MemoryRequest{"GET", "/api/memory/me", std::nullopt};
  if (action == "delete") {
    const json* id = member(body, "id");
    const auto checked = id == nullptr ? std::nullopt : memory_id(*id);
    if (!checked) return fail_with(kMemoryIdInvalidText);
    // The path is built from the checked integer, so only decimal digits can follow the last
    // slash.
    return MemoryRequest{"DELETE", "/api/memory/" + std::to_string(*checked), std::nullopt};
  }
  if (action == "reset") return MemoryRequest{"POST", "/api/memory/reset", std::string()};
  if (action == "settings") return MemoryRequest{"GET", "/api/memory/settings", std::nullopt};
  if (action == "setEnabled") {
    const json* enabled = member(body, "enabled");
    if (enabled == nullptr || !enabled->is_boolean()) return fail_with(kMemorySwitchInvalidText);
    // Written anew from the one boolean; other members of the caller's body are not forwarded.
    return MemoryRequest{"PATCH", "/api/memory/settings", json{{"enabled", enabled->get<bool>()}}.dump()};
  }
  return fail_with(kMemoryUnknownActionText);
}

// A record of the "get" reply with only the members the page may see.
std::optional<json> reduced_record(const json& record) {
  if (!record.is_object()) return std::nullopt;
  const json* id = member(record, "id");
  const json* kind = member(record, "kind");
  const json* key = member(record, "key");
  const json* value = member(record, "value");
  // One record that fails here makes reduced_success refuse the whole reply, rather than show a
  // list with gaps.
  if (id == nullptr || !memory_id(*id) || kind == nullptr || !kind->is_string() || key == nullptr ||
      !key->is_string() || value == nullptr || !value->is_object()) {
    return std::nullopt;
  }
  json reduced{{"id", *id}, {"kind", *kind}, {"key", *key}, {"value", *value}};
  // Optional members: copied with whatever type they have, and left out of the result when the
  // record lacks them.
  for (std::string_view name : kRecordCopies) {
    if (const json* copy = member(record, name)) reduced[std::string(name)] = *copy;
  }
  return reduced;
}

// The profile of the "get" reply rebuilt from its term items; null for none.
std::optional<json> reduced_profile(const json* profile) {
  // JSON null stands for "no profile" and is a success; nullopt means a malformed profile and
  // fails the reply.
  if (profile == nullptr || profile->is_null()) return json(nullptr);
  if (!profile->is_object()) return std::nullopt;
  json reduced = json::object();
  for (std::string_view name : kProfileLists) {
    const json* list = member(*profile, name);
    if (list == nullptr || !list->is_array() || list->size() > kMemoryMostRecords) return std::nullopt;
    // Has to come before the copy below: cloud_memory_term_items would turn an entry that is no
    // object into an empty item instead of failing.
    for (const json& entry : *list) {
      if (!entry.is_object()) return std::nullopt;
    }
    reduced[std::string(name)] = cloud_memory_term_items(*list);
  }
  const json* updated = member(*profile, "updated_at");
  reduced["updated_at"] = updated == nullptr ? json(nullptr) : *updated;
  return reduced;
}

// Reads a reply whose status was already 2xx. "ok" must be the boolean true; 1 or "true" is
// refused.
base::Result<json> reduced_success(std::string_view action, const json& reply) {
  const json* ok = member(reply, "ok");
  if (ok == nullptr || *ok != json(true)) return fail_with(kMemoryReplyInvalidText);
  const json* enabled = member(reply, "enabled");
  // "get", "settings" and "setEnabled" need a boolean "enabled"; "delete" and "reset" may omit it.
  // The last line of this function dereferences `enabled` for "get" and relies on this check.
  if (action != "delete" && action != "reset" && (enabled == nullptr || !enabled->is_boolean())) {
    return fail_with(kMemoryReplyInvalidText);
  }
  if (action != "get") {
    json reduced{{"ok", true}};
    if (enabled != nullptr) reduced["enabled"] = *enabled;
    return reduced;
  }
  const json* memories = member(reply, "memories");
  // A list over the limit is refused, not shortened: 200 records pass, 201 fail.
  if (memories == nullptr || !memories->is_array() || memories->size() > kMemoryMostRecords) {
    return fail_with(kMemoryReplyInvalidText);
  }
  json records = json::array();
  for (const json& record : *memories) {
    auto reduced = reduced_record(record);
    if (!reduced) return fail_with(kMemoryReplyInvalidText);
    records.push_back(std::move(*reduced));
  }
  auto profile = reduced_profile(member(reply, "profile"));
  if (!profile) return fail_with(kMemoryReplyInvalidText);
  return json{{"ok", true}, {"enabled", *enabled}, {"profile", std::move(*profile)}, {"memories", std::move(records)}};
}

// Lets a stored hub address with slashes at its end equal `settings.base`, which has none. The
// comparison is otherwise byte for byte.
std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

CloudMemorySettings CloudMemorySettings::of_this_program() {
  return CloudMemorySettings{.base = std::string(account::default_hub_address())};
}

// Keeps the order and number of the entries; one with none of the three members becomes {}.
json cloud_memory_term_items(const json& entries) {
  json items = json::array();
  for (const json& entry : entries) {
    json item = json::object();
    for (std::string_view key : kTermKeys) {
      if (const json* value = member(entry, key)) item[std::string(key)] = *value;
    }
    items.push_back(std::move(item));
  }
  return items;
}

// Asks the account context afresh on each call, which is what lets the dispatcher notice a change
// of login by calling it twice.
base::Result<std::string> cloud_memory_account(account::AccountContext& context,
                                               const std::filesystem::path& account_home,
                                               const CloudMemorySettings& settings) {
  auto credentials = account::current_hub_account(context, account_home);
  if (!credentials) return fail_with(kMemoryLoginText);
  if (without_trailing_slashes(credentials->hub) != settings.base) return fail_with(kMemoryOtherHubText);
  return std::move(credentials->token);
}

// The status is judged before the body: a 401 gives the login text whatever came with it, while a
// 204 without a body arrives as null and fails the "ok" check. A 404 means a vanished entry for
// "delete" and a missing route for the other actions. Remaining statuses, 302 or 500 for instance,
// count as unavailable.
base::Result<json> cloud_memory_reply(std::string_view action, int status, const json& reply) {
  if (status >= 200 && status <= 299) return reduced_success(action, reply);
  if (status == 401 || status == 403) return fail_with(kMemoryLoginText);
  if (status == 404) return fail_with(action == "delete" ? kMemoryEntryGoneText : kMemoryRouteMissingText);
  return fail_with(kMemoryUnavailableText);
}

base::Result<json> cloud_memory_dispatch(account::AccountContext& context, const std::filesystem::path& account_home,
                                         std::string_view action, const json& body,
                                         const CloudMemorySettings& settings) {
  // Arguments are checked before the account is asked, so a bad id or switch value is reported
  // even when nobody is signed in.
  TRY_ASSIGN(MemoryRequest request, memory_request(action, body));
  TRY_ASSIGN(const std::string token, cloud_memory_account(context, account_home, settings));

  net::HttpRequest http;
  http.method = request.method;
  http.url = settings.base + request.path;
  http.headers.emplace_back("Authorization", "Bearer " + token);
  // Must stand before the body is moved out below. Only "setEnabled" has a non-empty body; that of
  // "reset" is present but empty and gets no content type.
  if (request.body && !request.body->empty()) http.headers.emplace_back("Content-Type", "application/json");
  http.body = std::move(request.body);
  http.connect_timeout = settings.connect_timeout;
  http.total_timeout = settings.total_timeout;
  http.use_proxy = false;
  http.follow_redirects = false;
  http.max_response_bytes = kMemoryReplyLimit;
  const net::HttpResult response = net::http_send(http);
  if (!response) {
    return fail_with(response.error().kind == net::HttpErrorKind::too_large ? kMemoryReplyInvalidText
                                                                           : kMemoryUnavailableText);
  }
  // Text that is no JSON becomes null instead of an error here, so that the status can still
  // choose the message.
  const json reply = base::parse_json_strict(response->body, {}, base::RepeatedKeys::Last).value_or(json(nullptr));

  // The send blocks, and the login may change meanwhile. The reply is dropped unless the token is
  // still the same, so one account's memories are not handed to the next; a new token for the same
  // account counts as a change too. The server may already have carried out the action by then.
  TRY_ASSIGN(const std::string after, cloud_memory_account(context, account_home, settings));
  if (after != token) return fail_with(kMemoryLoginChangedText);
  return cloud_memory_reply(action, response->status, reply);
}

}  // namespace zelqa::knowledge

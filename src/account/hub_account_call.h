// The client of the hub's account actions (SMS codes, phone and invitation
// binding, profile changes, WeChat QR flows). Unlike the sign-in client, a
// refusal by the hub is not an error here: it comes back as an "account error
// answer" ({"ok": false, "error": {...}, "cooldown": N}) that the front end
// shows, and only local and transport failures are error texts.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace zelqa::account {

struct AccountCallSettings {
  // Bounds each request from connecting to the last byte of the reply.
  std::chrono::milliseconds timeout{20000};
};

class AccountContext;

// Sends `method` to the hub address followed by "/api/auth/" and `path`, with
// `token` as bearer and `body` as JSON when given, with the context's
// settings. Answers the reply object
// when the hub accepted (2xx and "ok" true), the account error answer when it
// refused, or an error text for a local or transport failure.
base::Result<nlohmann::json> hub_account_call(const AccountContext& context, std::string_view hub, std::string_view method,
                                              std::string_view path,
                                              std::optional<std::string_view> token,
                                              const std::optional<nlohmann::json>& body);

// The account error answer for a refusal with HTTP `status` and body `reply`.
nlohmann::json hub_account_error(int status, const nlohmann::json& reply);

// The invitation binding's own answer for 404, 409 and 422; nothing otherwise.
std::optional<nlohmann::json> invite_error_reply(int status);

// Whether a reply is an accepted one: an object whose "ok" is JSON true.
bool reply_ok(const nlohmann::json& reply);

}  // namespace zelqa::account

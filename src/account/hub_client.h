// The client of the hub's sign-in API: one request form, one HTTP setting, and
// one mapping from transport failures and statuses to the texts the user sees.
// Every call blocks; callers run on the blocking pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "net/http_client.h"
#include "records/hub_account.h"

namespace zelqa::account {

// The longest access or renewal token the program takes from the hub or the
// credential store.
inline constexpr std::size_t kMaxTokenBytes = 16384;

struct HubAuthSettings {
  // Bounds each request from connecting to the last byte of the reply.
  std::chrono::milliseconds timeout{12000};
  // A longer reply counts as a broken one; sign-in replies are a few KiB.
  std::size_t max_reply_bytes = 1024 * 1024;
};

class AccountContext;

// Sends one request to the hub address followed by "/api/auth/" and `path`:
// POST with `body` as JSON, else GET; `token` as bearer; with the context's
// settings. Answers the reply object (whose `ok` is true) or one coded error
// text.
base::Result<nlohmann::json> hub_auth_call(const AccountContext& context, std::string_view hub, std::string_view path,
                                           std::optional<std::string_view> token,
                                           const std::optional<nlohmann::json>& body);

// The text of a failure before a status arrived.
std::string auth_transport_error(const net::HttpError& error);

// Whether the hub has sign-in enabled ("status").
base::Result<void> hub_service_status(const AccountContext& context, std::string_view hub);

// The hub's user object (null when the reply had none) as a checked `User`,
// its id rewritten to the hyphenated lower-case form.
base::Result<records::User> parse_hub_user(const nlohmann::json& value);

}  // namespace zelqa::account

// The WeChat QR actions of `hub_auth_flow`: the hub starts a flow (a state
// identifier and the URL of WeChat's QR page), the program keeps it in memory,
// opens the page in the browser and polls the hub until the flow is confirmed,
// refused or expired. A confirmed sign-in stores the new session; a confirmed
// binding refreshes the signed-in user.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "account/account_context.h"
#include "account/auth_flow.h"
#include "base/result.h"

namespace zelqa::account {

// At most this many flows are pending at a time.
inline constexpr std::size_t kMaxQrSessions = 16;

// The flows are kept in the account context and aged by its clock.

// 1 to 256 bytes of ASCII letters, digits, "-" and "_".
bool valid_qr_state(std::string_view state);
// An https URL on `host` (the QR page's), path "/connect/qrconnect", port 443,
// no user or password, with a non-empty "appid" in its query.
bool qr_page_url_ok(std::string_view url, std::string_view host = kDefaultWechatQrHost);

// The actions; `hub` is the validated hub address of this call.
base::Result<nlohmann::json> qr_create(const FlowContext& context, const std::string& hub,
                                       const nlohmann::json& body);
base::Result<nlohmann::json> qr_open_or_poll(const FlowContext& context, const std::string& hub,
                                             const nlohmann::json& body, bool poll);
base::Result<nlohmann::json> qr_cancel(AccountContext& context, const nlohmann::json& body);

// How many flows are kept (expired ones included until the next creation).
std::size_t qr_session_count(AccountContext& context);

}  // namespace zelqa::account

// The WeChat QR actions of `hub_auth_flow`: the hub starts a flow (a state
// identifier and the URL of WeChat's QR page), the program keeps it in memory,
// opens the page in the browser and polls the hub until the flow is confirmed,
// refused or expired. A confirmed sign-in stores the new session; a confirmed
// binding refreshes the signed-in user.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "account/auth_flow.h"
#include "base/clock.h"
#include "base/result.h"

namespace zelqa::account {

// At most this many flows are pending at a time.
inline constexpr std::size_t kMaxQrSessions = 16;

// The host name of WeChat's QR sign-in page that the page URL check accepts.
inline constexpr std::string_view kDefaultWechatQrHost = "open.weixin.qq.com";
std::string wechat_qr_host();
// Replaces the accepted host (configuration); an empty text restores the default.
void set_wechat_qr_host(std::string host);

// The clock whose monotonic time ages the flows; the system's unless a test
// installs another (nullptr restores the system's).
void set_qr_clock(std::shared_ptr<base::Clock> clock);

// 1 to 256 bytes of ASCII letters, digits, "-" and "_".
bool valid_qr_state(std::string_view state);
// An https URL on the QR page's host, path "/connect/qrconnect", port 443,
// no user or password, with a non-empty "appid" in its query.
bool qr_page_url_ok(std::string_view url);

// The actions; `hub` is the validated hub address of this call.
base::Result<nlohmann::json> qr_create(const FlowContext& context, const std::string& hub,
                                       const nlohmann::json& body);
base::Result<nlohmann::json> qr_open_or_poll(const FlowContext& context, const std::string& hub,
                                             const nlohmann::json& body, bool poll);
base::Result<nlohmann::json> qr_cancel(const nlohmann::json& body);

// How many flows are kept (expired ones included until the next creation).
std::size_t qr_session_count();
// Forgets every flow, as the end of the process does. For tests.
void reset_qr_sessions();

}  // namespace zelqa::account

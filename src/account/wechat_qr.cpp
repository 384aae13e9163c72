/*
 * Runs QR sign-in, registration and account binding as flows kept in the context's memory under
 * one mutex, keyed by the hub's state text. Creation asks the hub first and keeps a flow only when
 * the reply passes the checks; opening and polling work on a copy of it. A poll asks the hub
 * without the lock, then takes the lock again and looks the flow up once more before acting on the
 * status. A flow leaves the map on a final status, on cancellation, or when a later creation finds
 * it expired.
 */
#include "account/wechat_qr.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "account/account_context.h"
#include "account/hub_account_call.h"
#include "account/store_login.h"
#include "base/ascii.h"
#include "base/form_query.h"
#include "base/json_fields.h"
#include "base/url.h"

namespace zelqa::account {
namespace {

using base::fail;
using base::Result;
using nlohmann::json;

constexpr std::uint64_t kMaxLifetime = 300;
constexpr std::string_view kGoneText = "二维码已失效，请重新获取";
constexpr std::string_view kStateText = "二维码标识无效";
constexpr std::string_view kUnusableText = "扫码状态不可用";

using QrSession = QrFlowMemory::Flow;

// Counts whole seconds: with a lifetime of 300, a flow aged 299.9 seconds is still alive and one
// aged 300 is expired. A time before the creation counts as not expired; without that test the
// negative value would turn into a huge unsigned one.
bool expired(const QrSession& flow, base::Clock::MonotonicTime at) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(at - flow.created).count();
  return elapsed >= 0 && static_cast<std::uint64_t>(elapsed) >= flow.lifetime;
}

Result<std::unique_lock<std::mutex>> lock_qr_sessions(AccountContext& context) {
  try {
    return std::unique_lock<std::mutex>(context.qr_flows().mutex);
  } catch (const std::system_error&) {
    return fail(std::string(kUnusableText));
  }
}

bool has_appid(std::string_view query) {
  for (const auto& [name, value] : base::parse_form_query(query)) {
    if (name == "appid" && !value.empty()) return true;
  }
  return false;
}

// The body's "state" must be a JSON text.
Result<std::string> state_member(const json& body) {
  auto state = base::member_string(body, "state");
  if (!state) return fail(std::string(kStateText));
  return std::move(*state);
}

json status_answer(std::string_view status) { return json{{"ok", true}, {"status", status}}; }

}  // namespace

// Polling appends the state to the request path, so characters such as "/", "?" and "%" must stay
// out.
bool valid_qr_state(std::string_view state) {
  if (state.empty() || state.size() > 256) return false;
  for (const char c : state) {
    const bool allowed = base::is_ascii_alnum(c) || c == '-' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

bool qr_page_url_ok(std::string_view text, std::string_view host) {
  auto url = base::Url::parse(text);
  if (!url) return false;
  return url->scheme() == "https" && url->has_host() && url->host() == host &&
         url->path() == "/connect/qrconnect" && url->username().empty() && url->password().empty() &&
         !url->port().has_value() && url->query() && has_appid(*url->query());
}

Result<json> qr_create(const FlowContext& context, const std::string& hub, const json& body) {
  const std::string mode = base::member_string_or(body, "mode");
  if (mode != "login" && mode != "register" && mode != "bind") return fail("扫码用途无效");

  std::optional<HubCredentials> account;
  // Binding needs a signed-in account. Its credentials are kept with the flow, so that later steps
  // can tell whether the sign-in is still the same.
  if (mode == "bind") {
    TRY_ASSIGN(account, context.account_in_use());
  }
  TRY_ASSIGN(const json reply,
             account ? hub_account_call(context.account, hub, "POST", "wechat/bind", account->token, std::nullopt)
                     : hub_account_call(context.account, hub, "POST", "wechat/qr", std::nullopt, json{{"mode", mode}}));
  // A refusal by the hub is passed on as a successful Result holding the hub's own reply, so
  // callers must look into the body. No flow is kept for it.
  if (!reply_ok(reply)) return reply;

  // A missing or non-text member reads as the empty text, which both checks refuse.
  const std::string state = base::member_string_or(reply, "state");
  if (!valid_qr_state(state)) return fail(std::string(kStateText));
  const std::string qr_url = base::member_string_or(reply, "qr_url");
  if (!qr_page_url_ok(qr_url, context.account.settings().wechat_qr_host)) {
    return fail("微信登录尚未配置或返回地址无效，请联系管理员");
  }
  // Without "expires_in" the flow lives 300 seconds. Otherwise the value is forced into 1 to 300:
  // 0 becomes 1, 120 stays, 900 becomes 300.
  std::uint64_t lifetime = kMaxLifetime;
  if (const auto expires_in = base::member_unsigned(reply, "expires_in")) {
    lifetime = std::clamp<std::uint64_t>(*expires_in, 1, kMaxLifetime);
  }

  TRY_ASSIGN(auto lock, lock_qr_sessions(context.account));
  auto& flows = context.account.qr_flows().flows;
  const auto at = context.account.clock().monotonic_now();
  // Expired flows go before the count, so that abandoned ones do not use up the limit; with 16
  // live flows the new one is refused.
  std::erase_if(flows, [&](const auto& entry) { return expired(entry.second, at); });
  if (flows.size() >= kMaxQrSessions) return fail("扫码请求过多，请稍后重试");
  flows[state] = QrSession{hub, mode, account, at, lifetime, qr_url};
  return json{{"ok", true}, {"state", state}, {"expires_in", lifetime}};
}

Result<json> qr_open_or_poll(const FlowContext& context, const std::string& hub, const json& body, bool poll) {
  TRY_ASSIGN(const std::string state, state_member(body));
  // A copy, because the lock is dropped before the hub is asked and another thread may erase the
  // entry meanwhile.
  QrSession flow;
  {
    TRY_ASSIGN(auto lock, lock_qr_sessions(context.account));
    auto& flows = context.account.qr_flows().flows;
    auto it = flows.find(state);
    if (it == flows.end()) return fail(std::string(kGoneText));
    flow = it->second;
  }
  // A flow started for another hub is answered as expired too. The entry itself stays until a
  // cancellation or the next creation's sweep.
  if (flow.hub != hub || expired(flow, context.account.clock().monotonic_now())) return status_answer("expired");
  if (flow.account) {
    TRY_ASSIGN(const HubCredentials current, context.account_in_use());
    if (!same_sign_in(current, *flow.account)) return fail("登录账号已变化，请重新扫码");
  }
  if (!poll) return json{{"ok", true}, {"url", flow.qr_url}};

  std::optional<std::string_view> token;
  if (flow.account) token = flow.account->token;
  TRY_ASSIGN(const json reply,
             hub_account_call(context.account, flow.hub, "GET", "wechat/qr/" + state, token, std::nullopt));
  if (!reply_ok(reply)) return reply;

  // Held to the end, so a cancellation lands either before this check or
  // after the status has been handled.
  TRY_ASSIGN(auto lock, lock_qr_sessions(context.account));
  auto& flows = context.account.qr_flows().flows;
  // The flow may have been cancelled while the hub was answering; without this second look a
  // cancelled sign-in would still be stored.
  if (!flows.contains(state)) return fail("扫码已取消");
  const auto status = base::member_string(reply, "status");
  if (!status) return fail("扫码状态异常");
  const std::string& text = *status;
  if (text == "pending") return status_answer("pending");
  if (text == "expired" || text == "conflict" || text == "not_registered") {
    flows.erase(state);
    return status_answer(text);
  }
  if (text != "confirmed") return fail("扫码状态异常");

  const json& user = base::member_or_null(reply, "user");
  if (flow.mode == "bind") {
    if (!flow.account) return fail("登录状态不可用");
    // A failure here returns before the erase, so the flow stays and can be polled again until it
    // expires.
    TRY_ASSIGN(json refreshed, refresh_session_user(context, *flow.account, user));
    flows.erase(state);
    return json{{"ok", true}, {"status", "confirmed"}, {"authenticated", false}, {"user", refreshed["user"]}};
  }
  // This takes both login locks while the flow lock is held. Code that holds a login lock must
  // therefore not wait for the flow lock, or the two could block each other for good.
  TRY(store_login(context.account, flow.hub, reply, /*resume_on_reopen=*/false));
  // Erased before the profile is built: the session is stored by now, so a profile that fails must
  // not leave the flow open to a second confirmation.
  flows.erase(state);
  TRY_ASSIGN(json profile, hub_profile_reply(user));
  return json{{"ok", true}, {"status", "confirmed"}, {"authenticated", true}, {"user", std::move(profile)}};
}

Result<json> qr_cancel(AccountContext& context, const json& body) {
  TRY_ASSIGN(const std::string state, state_member(body));
  TRY_ASSIGN(auto lock, lock_qr_sessions(context));
  // Erasing an unknown state does nothing, so cancelling twice gives the same answer.
  context.qr_flows().flows.erase(state);  // the hub is not told
  return json{{"ok", true}};
}

std::size_t qr_session_count(AccountContext& context) {
  auto& sessions = context.qr_flows();
  std::lock_guard lock(sessions.mutex);
  return sessions.flows.size();
}

}  // namespace zelqa::account

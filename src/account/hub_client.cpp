/*
 * Sends sign-in requests to the hub and reduces each outcome to a parsed reply or one error text.
 * `hub_auth_call` checks the address, sends, then judges the transport, the status and the body in
 * that order, and the first failure decides the text. `hub_service_status` is built on it, while
 * `parse_hub_user` checks the user object that a caller has taken out of a reply.
 */
#include "account/hub_client.h"

#include <atomic>
#include <mutex>

#include "account/account_context.h"
#include "account/hub_address.h"
#include "account/hub_services.h"
#include "base/json_fields.h"
#include "base/json_strict.h"
#include "base/utf8.h"
#include "base/uuid.h"

namespace zelqa::account {
namespace {

using base::fail;
using base::Result;
using nlohmann::json;

constexpr std::string_view kTimeoutText = "AUTH_TIMEOUT: 登录服务响应超时，请稍后重试";
constexpr std::string_view kLocalText = "AUTH_LOCAL_ERROR: 无法初始化登录连接，请重新打开软件";
constexpr std::string_view kNetworkText = "AUTH_NETWORK_ERROR: 无法连接登录服务，请检查地址和网络后重试";
constexpr std::string_view kInvalidReplyText = "AUTH_INVALID_RESPONSE: 登录服务返回异常，请重试或联系管理员";

std::string service_unavailable_text(int status) {
  return "AUTH_SERVICE_UNAVAILABLE: 登录服务暂不可用（" + std::to_string(status) +
         "），请稍后重试或联系管理员";
}

// The error of a status that is not 2xx, by the path it answered.
std::string status_error(int status, std::string_view path) {
  // A gateway timeout reads to the user like a timeout on this side.
  if (status == 504) return std::string(kTimeoutText);
  if (status == 401) {
    // The status request carries no token, so a 401 there says nothing about the user's login and
    // counts as an outage. At the login path the same status means a wrong name or password, and
    // elsewhere an expired login.
    if (path == kHubStatusPath) return service_unavailable_text(status);
    if (path == kHubLoginPath) return "UNAUTHORIZED: 用户名或密码错误";
    return "UNAUTHORIZED: 登录已过期，请重新登录";
  }
  if (status == 403) {
    if (path == kHubStatusPath || path == kHubRefreshPath) return service_unavailable_text(status);
    return "FORBIDDEN: 当前账号无此权限";
  }
  return service_unavailable_text(status);
}

}  // namespace

std::string auth_transport_error(const net::HttpError& error) {
  switch (error.kind) {
    case net::HttpErrorKind::timeout:
      return std::string(kTimeoutText);
    case net::HttpErrorKind::setup:
      return std::string(kLocalText);
    case net::HttpErrorKind::connect:
    case net::HttpErrorKind::tls:
    case net::HttpErrorKind::transfer:
    case net::HttpErrorKind::too_large:
    case net::HttpErrorKind::stopped:  // these requests carry no stop flag
      return std::string(kNetworkText);
  }
  return std::string(kNetworkText);
}

Result<json> hub_auth_call(const AccountContext& context, std::string_view hub, std::string_view path,
                           std::optional<std::string_view> token, const std::optional<json>& body) {
  TRY_ASSIGN(const std::string address, validate_service_address(hub));
  const HubAuthSettings settings = context.settings().hub_auth;

  net::HttpRequest request;
  request.url = hub_auth_url(address, path);
  request.total_timeout = settings.timeout;
  request.use_proxy = false;
  // A redirect is not followed: a 302 comes back as a status outside 200 to 299 and ends as
  // "service unavailable", and the bearer token goes to no second address.
  request.follow_redirects = false;
  request.max_response_bytes = settings.max_reply_bytes;
  request.skip_error_body = true;
  // The presence of a body selects POST, not its content: the sign-out passes an empty object and
  // is still a POST.
  if (body) {
    request.method = "POST";
    try {
      request.body = body->dump();
    } catch (const json::exception&) {
      // Text that is not UTF-8 cannot be sent as JSON.
      return fail(std::string(kLocalText));
    }
    request.headers.emplace_back("Content-Type", "application/json");
  }
  if (token) request.headers.emplace_back("Authorization", "Bearer " + std::string(*token));

  auto response = net::http_send(request);
  if (!response) return fail(auth_transport_error(response.error()));
  if (response->status < 200 || response->status > 299) {
    return fail(status_error(response->status, path));
  }
  auto reply = base::parse_json_strict(response->body);
  if (!reply) return fail(std::string(kInvalidReplyText));
  // A 2xx status alone is not enough: a 200 with "ok" false, or without "ok", is reported as an
  // invalid reply.
  const auto ok = base::FieldReader::members_of(*reply).required("ok", base::read_bool);
  if (!ok || !*ok) return fail(std::string(kInvalidReplyText));
  return std::move(*reply);
}

Result<void> hub_service_status(const AccountContext& context, std::string_view hub) {
  TRY_ASSIGN(const json reply, hub_auth_call(context, hub, kHubStatusPath, std::nullopt, std::nullopt));
  const auto enabled = base::FieldReader::members_of(reply).required("auth_enabled", base::read_bool);
  if (!enabled) return fail("AUTH_INVALID_RESPONSE: 登录服务返回的状态异常，请稍后重试");
  if (!*enabled) return fail("AUTH_SERVICE_UNAVAILABLE: 登录服务尚未开通，请联系管理员");
  return base::ok();
}

Result<records::User> parse_hub_user(const json& value) {
  auto user = records::user_from_json(value);
  if (!user) return fail("AUTH_INVALID_RESPONSE: 登录服务返回的账号信息不完整");
  auto id = base::Uuid::parse(user->id);
  if (!id) return fail("AUTH_INVALID_RESPONSE: 登录服务返回的账号标识无效");
  // One fixed spelling lets callers compare ids as plain text, as `signed_in_status` does with the
  // stored user.
  user->id = id->to_string();
  // A role outside these four makes the whole user invalid; it is not lowered to an ordinary user.
  const bool known_role = user->role == "user" || user->role == "admin" || user->role == "guest" ||
                          user->role == "researcher";
  if (!known_role || base::is_blank(user->username)) {
    return fail("AUTH_INVALID_RESPONSE: 登录服务返回的账号信息异常");
  }
  return std::move(*user);
}

}  // namespace zelqa::account

/*
 * Makes one HTTP request to the hub's account service and sorts what comes back. Trouble with the
 * request, the connection or the reply's form becomes an error. A well-formed reply that is no
 * success becomes an answer object with ok false and a text chosen by status, so the hub's own
 * wording does not reach the caller. Callers therefore test both the result and reply_ok.
 * Invitation binding has its own texts for three statuses and falls back to the common ones.
 */
#include "account/hub_account_call.h"

#include <cstdint>
#include <mutex>
#include <string>

#include "account/account_context.h"
#include "account/hub_address.h"
#include "account/hub_client.h"
#include "account/hub_services.h"
#include "base/ascii.h"
#include "base/json_fields.h"
#include "base/json_strict.h"
#include "net/http_client.h"

namespace zelqa::account {
namespace {

using base::fail;
using base::Result;
using nlohmann::json;

// Replies are small; one byte more than this marks an oversized one.
constexpr std::size_t kMaxReplyBytes = 128 * 1024;
constexpr std::uint64_t kMaxCooldown = 3600;
constexpr std::uint64_t kDefaultCooldown = 60;
constexpr std::string_view kInvitePath = "invite/bind";

// A method token as HTTP defines it (letters only is all the hub needs, but
// the rule is the token rule).
bool valid_method(std::string_view method) {
  if (method.empty()) return false;
  for (const char c : method) {
    const bool tchar = base::is_ascii_alnum(c) ||
                       std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!tchar) return false;
  }
  return true;
}

// Looks at the top level first, then inside error: {"error":{"cooldown":30}} gives 30, a value of
// 5000 is cut to 3600, and no usable number gives 60.
std::uint64_t refusal_cooldown(const json& reply) {
  auto value = base::member_unsigned(reply, "cooldown");
  if (!value) value = base::member_unsigned(base::member_or_null(reply, "error"), "cooldown");
  if (!value) return kDefaultCooldown;
  return std::min(*value, kMaxCooldown);
}

json error_answer(std::string_view code, std::string_view message) {
  return json{{"ok", false}, {"error", json{{"code", code}, {"message", message}}}};
}

}  // namespace

bool reply_ok(const json& reply) { return base::member_is_true(reply, "ok"); }

json hub_account_error(int status, const json& reply) {
  json answer;
  switch (status) {
    case 401:
      answer = error_answer("UNAUTHORIZED", "登录验证未通过，请检查账号、密码或验证码；未设密码可使用短信或微信登录");
      break;
    case 403:
      answer = error_answer("FORBIDDEN", "当前账号无权进行此操作");
      break;
    case 404:
      answer = error_answer("NOT_FOUND", "二维码已失效，请重新获取");
      break;
    case 409:
      answer = error_answer("CONFLICT", "该手机号、微信或用户名已被使用，请直接登录或更换");
      break;
    case 422:
      answer = error_answer("VALIDATION", "输入内容无效或验证码错误、已过期，请检查后重试");
      break;
    case 429:
      answer = error_answer("SMS_COOLDOWN", "操作过于频繁，请等待倒计时结束后重试");
      break;
    default:
      answer = error_answer("AUTH_UNAVAILABLE", "账号服务暂不可用，请稍后重试");
      break;
  }
  answer["cooldown"] = refusal_cooldown(reply);
  return answer;
}

// Nothing means that the status has no text of its own for invitations; a 401, for example, then
// goes to hub_account_error.
std::optional<json> invite_error_reply(int status) {
  switch (status) {
    case 404:
      return error_answer("NOT_FOUND", "邀请码无效");
    case 409:
      return error_answer("CONFLICT", "邀请码已被使用");
    case 422:
      return error_answer("VALIDATION", "请输入 6 位邀请码");
    default:
      return std::nullopt;
  }
}

Result<json> hub_account_call(const AccountContext& context, std::string_view hub, std::string_view method,
                              std::string_view path, std::optional<std::string_view> token,
                              const std::optional<json>& body) {
  const AccountCallSettings settings = context.settings().account_calls;
  // Without its transport module this process cannot make any request.
  if (!net::http_transport_ready()) return fail("账号连接不可用");
  if (!valid_method(method)) return fail("操作无效");
  // Checked before the request is built, so the token is not sent to an address that validation
  // refuses.
  TRY_ASSIGN(const std::string address, validate_service_address(hub));

  net::HttpRequest request;
  request.method = std::string(method);
  request.url = hub_auth_url(address, path);
  request.total_timeout = settings.timeout;
  request.use_proxy = false;
  // A redirect comes back as a plain 3xx response, so token and body go to the checked address
  // alone.
  request.follow_redirects = false;
  request.max_response_bytes = kMaxReplyBytes;
  if (body) {
    try {
      request.body = body->dump();
    } catch (const json::exception&) {
      return fail("操作无效");  // text that is not UTF-8 cannot be sent as JSON
    }
    request.headers.emplace_back("Content-Type", "application/json");
  }
  if (token) request.headers.emplace_back("Authorization", "Bearer " + std::string(*token));

  auto response = net::http_send(request);
  if (!response) {
    if (response.error().kind == net::HttpErrorKind::too_large) return fail("账号服务响应异常");
    // The hub answered, but its body broke off.
    if (response.error().head_received) return fail("账号服务响应中断，请重试");
    return fail(auth_transport_error(response.error()));
  }
  // Parsed whatever the status: a 502 with an HTML page is an error here, not a refusal.
  auto reply = base::parse_json_strict(response->body);
  if (!reply) return fail("账号服务响应异常");

  // Both are required: a 200 whose ok is not true falls through and is answered as
  // AUTH_UNAVAILABLE, a 409 with ok true as CONFLICT.
  if (response->status >= 200 && response->status <= 299 && reply_ok(*reply)) return std::move(*reply);
  if (path == kInvitePath) {
    if (auto answer = invite_error_reply(response->status)) return std::move(*answer);
  }
  return hub_account_error(response->status, *reply);
}

}  // namespace zelqa::account

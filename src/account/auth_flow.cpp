/*
 * Runs the account actions for a signed-in user and for someone signing in, from the command down
 * to the stored session. The command first runs the saved-conversations check, then hands action
 * name and body to the dispatcher, which picks one handler. The handlers here send their requests
 * through hub_account_call and pass a refusal back as an ordinary answer. Profile, phone and
 * invitation binding note hub and token before the request and compare them afterwards, since the
 * account can change while the hub answers. An answer with authenticated true takes the command
 * further: services stop, the remembered login is deleted and the program restarts.
 */
#include "account/auth_flow.h"

#include <algorithm>
#include <array>
#include <exception>
#include <string>
#include <utility>

#include "account/access_check.h"
#include "account/account_context.h"
#include "account/hub_account_call.h"
#include "account/hub_address.h"
#include "account/hub_admin.h"
#include "account/hub_client.h"
#include "account/hub_commands.h"
#include "account/login_restart.h"
#include "account/session_host.h"
#include "account/session_store.h"
#include "account/store_login.h"
#include "account/wechat_qr.h"
#include "base/ascii.h"
#include "base/json_fields.h"
#include "base/utf8.h"
#include "command/command_table.h"

namespace zelqa::account {
namespace {

using base::fail;
using base::Result;
using nlohmann::json;

constexpr std::string_view kPhoneCodeText = "请输入正确的手机号和 6 位验证码";
constexpr std::string_view kInviteChangedText = "UNAUTHORIZED: 登录账号已变化，请重新登录";
// Compared with the serialized body, so names, quotes and escapes count along with the values.
constexpr std::size_t kMaxUpdateBytes = 100000;

// Eleven ASCII digits of a mainland mobile number: "1", then "3" to "9".
bool valid_phone(std::string_view phone) {
  if (phone.size() != 11 || phone[0] != '1' || phone[1] < '3' || phone[1] > '9') return false;
  for (const char c : phone) {
    if (!base::is_ascii_digit(c)) return false;
  }
  return true;
}

bool valid_sms_code(std::string_view code) {
  if (code.size() != 6) return false;
  for (const char c : code) {
    if (!base::is_ascii_digit(c)) return false;
  }
  return true;
}

std::string trimmed_text(const json& body, std::string_view name) {
  return std::string(base::trim_unicode(base::member_string_or(body, name)));
}

// For the purpose "bind" the signed-in account is read before and after the request, so a code
// asked for under one sign-in is not reported as sent under another. Register and login need no
// account and send no token.
Result<json> sms_send(const FlowContext& context, const std::string& hub, const json& body) {
  const std::string phone = trimmed_text(body, "phone");
  const std::string purpose = base::member_string_or(body, "purpose");
  const bool purpose_ok = purpose == "bind" || purpose == "register" || purpose == "login";
  if (!valid_phone(phone) || !purpose_ok) return fail("请输入正确的手机号和验证码用途");

  const bool bind = purpose == "bind";
  std::optional<HubCredentials> before;
  if (bind) {
    TRY_ASSIGN(before, context.account_in_use());
  }
  TRY_ASSIGN(const json reply,
             hub_account_call(context.account, hub, "POST", "sms/send",
                              bind ? std::optional<std::string_view>(before->token) : std::nullopt,
                              json{{"phone", phone}, {"purpose", purpose}}));
  if (bind) {
    TRY_ASSIGN(const HubCredentials after, context.account_in_use());
    // This comparison precedes the look at the reply: after a change of account even a refusal by
    // the hub is replaced by the error.
    if (!same_sign_in(*before, after)) return fail("登录账号已变化");
  }
  if (!reply_ok(reply)) return reply;
  // The wait passed on stays within 1 to 3600: a given 0 becomes 1, 5000 becomes 3600, and a reply
  // without a usable number keeps 60.
  std::uint64_t cooldown = 60;
  if (auto given = base::member_unsigned(reply, "cooldown"))
    cooldown = std::clamp<std::uint64_t>(*given, 1, 3600);
  return json{{"ok", true}, {"cooldown", cooldown}};
}

// SMS sign-in and phone registration: the hub's sign-in reply is stored like
// any other sign-in; SMS sessions are resumed at a later ordinary start.
Result<json> phone_sign_in(AccountContext& account, const std::string& hub, std::string_view path,
                           const json& body) {
  TRY_ASSIGN(const json request, phone_code_body(body));
  TRY_ASSIGN(const json reply, hub_account_call(account, hub, "POST", path, std::nullopt, request));
  if (!reply_ok(reply)) return reply;
  TRY(store_login(account, hub, reply, /*resume_on_reopen=*/true));
  TRY_ASSIGN(json user, hub_profile_reply(base::member_or_null(reply, "user")));
  return json{{"ok", true}, {"authenticated", true}, {"user", std::move(user)}};
}

// Accepts a non-empty object of the four listed names with string values: {"username":"li"}
// passes, while {"username":5}, {} and an unlisted name are refused with the same text. The body
// goes to the hub as it is, so a new setting has to be listed here first.
Result<void> check_update_body(const json& body) {
  static constexpr std::array<std::string_view, 4> kAllowed{"avatar", "old_password", "new_password", "username"};
  if (!body.is_object() || body.empty()) return fail("账号设置无效");
  for (const auto& [name, value] : body.items()) {
    if (std::find(kAllowed.begin(), kAllowed.end(), name) == kAllowed.end()) return fail("账号设置无效");
    if (!value.is_string()) return fail("账号设置无效");
  }
  try {
    if (body.dump().size() > kMaxUpdateBytes) return fail("账号设置无效");
  } catch (const json::exception&) {
    return fail("账号设置无效");
  }
  return base::ok();
}

// "me", "update" and "phone_bind": one request for the signed-in account,
// then the session's user follows the hub's answer.
Result<json> profile_action(const FlowContext& context, std::string_view action, const json& body) {
  // Hub and token come from this one read and serve both requests below; refresh_session_user
  // later compares the stored session with them.
  TRY_ASSIGN(const HubCredentials account, context.account_in_use());
  std::string method = "GET";
  std::string path = "me";
  std::optional<json> request;
  if (action == "update") {
    TRY(check_update_body(body));
    method = "PATCH";
    request = body;
  } else if (action == "phone_bind") {
    TRY_ASSIGN(request, phone_code_body(body));
    method = "POST";
    path = "phone/bind";
  }
  TRY_ASSIGN(json reply, hub_account_call(context.account, account.hub, method, path, account.token, request));
  if (!reply_ok(reply)) return reply;
  // A change may be confirmed without the user in the reply; the session still has to follow the
  // change, so the profile is fetched anew.
  if (!reply.contains("user")) {
    TRY_ASSIGN(reply, hub_account_call(context.account, account.hub, "GET", "me", account.token, std::nullopt));
    if (!reply_ok(reply)) return reply;
  }
  TRY_ASSIGN(json answer, refresh_session_user(context, account, base::member_or_null(reply, "user")));
  // A changed user name or password must not be offered again by the gate.
  if (action == "update") TRY(forget_remembered_login());
  return answer;
}

// Binds a six-character code of ASCII letters and digits; "ab12cd" is sent as "AB12CD". An ok
// reply alone is not enough: the stored hub and token must be unchanged, the returned user must be
// the stored one, and that user must carry invite_bound as true.
Result<json> invite_bind(const FlowContext& context, const json& body) {
  std::string code = trimmed_text(body, "code");
  code = base::ascii_uppercase(code);
  bool valid = code.size() == 6;
  for (const char c : code) valid = valid && (base::is_ascii_upper(c) || base::is_ascii_digit(c));
  if (!valid) return fail("请输入 6 位邀请码");

  TRY_ASSIGN(const std::filesystem::path root, context.account_root);
  TRY_ASSIGN(const records::Session before, read_profile_session(context.account, root));
  TRY_ASSIGN(const json reply,
             hub_account_call(context.account, before.hub, "POST", "invite/bind", before.token, json{{"code", code}}));
  if (!reply_ok(reply)) return reply;
  TRY_ASSIGN(const records::Session after, read_profile_session(context.account, root));
  if (after.hub != before.hub || after.token != before.token) return fail(std::string(kInviteChangedText));
  const json& user_value = base::member_or_null(reply, "user");
  TRY_ASSIGN(const records::User user, parse_hub_user(user_value));
  if (user.id != after.user.id) return fail(std::string(kInviteChangedText));
  if (!base::member_is_true(user_value, "invite_bound")) {
    return fail("邀请码绑定尚未确认，请重试");
  }
  // The next access check asks the hub and sees the binding.
  context.account.session_changed();
  return json{{"ok", true}};
}

// Deletes the remembered login and prepares the restart; a failure signs the
// new session out again so no half-finished sign-in stays behind.
Result<void> flow_sign_in_finish(AccountContext& account) {
  auto finished = forget_remembered_login();
  if (finished) finished = prepare_login_restart(account);
  if (!finished) {
    // The logout's own result is dropped because the caller needs the error that stopped the
    // sign-in.
    static_cast<void>(hub_logout_request(account));
    return std::unexpected(std::move(finished).error());
  }
  return base::ok();
}

// Runs `step`, mapping a step that threw to `text`, as a task of the pool that
// could not complete.
template <class F>
auto complete_or(std::string_view text, F&& step) -> decltype(step()) {
  try {
    return step();
  } catch (const std::exception&) {
    return fail(std::string(text));
  }
}

// The account folder of this start, or the gate's answer while there is none.
Result<std::filesystem::path> running_account_root(SessionHost& host) {
  if (auto root = host.account_root()) return std::move(*root);
  return fail("UNAUTHORIZED: 请登录");
}

Result<json> hub_auth_flow_command(AccountContext& account, SessionHost& host, const std::string& action,
                                   const json& body) {
  TRY(complete_or("无法确认对话保存状态", [&] { return ensure_pause_settled(account, host); }));
  // The folder's error is kept in the context and not returned here: SMS sign-in and registration
  // have to work while nobody is signed in.
  const FlowContext context{account, running_account_root(host)};
  TRY_ASSIGN(json answer,
             complete_or("账号操作未完成，请重试", [&] { return hub_auth_flow_dispatch(context, action, body); }));

  // The address is opened on this side and left out of the success answer; an answer without a
  // url, such as a refusal, goes to the page as it is.
  if (action == "qr_open") {
    const auto url = base::member_string(answer, "url");
    if (!url) return answer;
    if (!host.open_url(*url)) return fail("无法打开微信登录页面，请重试");
    return json{{"ok", true}};
  }

  // Sign-in handlers such as phone_sign_in set this member. For other answers the work ends here,
  // without touching services or restarting.
  if (!base::member_is_true(answer, "authenticated")) return answer;

  // Nothing of the previous sign-in may outlive the new one: its services stop
  // and its recovery of interrupted work is revoked.
  host.stop_service(HostService::remote_link);
  host.revoke_previous_recovery();
  host.stop_service(HostService::company_model_bridge);
  host.stop_service(HostService::education);
  host.stop_service(HostService::agent_shell);
  TRY(complete_or("登录未完成，请重试", [&] { return flow_sign_in_finish(account); }));
  perform_login_restart(host);
  // The restart ends the process; a restart that came back leaves the call
  // unanswered, as the page would see it when the process ends.
  return fail(std::string(shell::kUnansweredText));
}

}  // namespace

// Turns the folder error kept in the context into the action's error, so a signed-out user is
// refused before the access check.
Result<HubCredentials> FlowContext::account_in_use() const {
  TRY_ASSIGN(const std::filesystem::path root, account_root);
  return current_hub_account(account, root);
}

bool same_sign_in(const HubCredentials& a, const HubCredentials& b) { return a.hub == b.hub && a.token == b.token; }

Result<json> phone_code_body(const json& body) {
  const std::string phone = trimmed_text(body, "phone");
  const std::string code = trimmed_text(body, "code");
  if (!valid_phone(phone) || !valid_sms_code(code)) return fail(std::string(kPhoneCodeText));
  return json{{"phone", phone}, {"code", code}};
}

// The user is parsed first, so a value that parse_hub_user refuses does not reach the page. The
// members added afterwards are copied from the hub's value, and those it left out become null.
Result<json> hub_profile_reply(const json& user) {
  TRY_ASSIGN(const records::User parsed, parse_hub_user(user));
  json profile = json(records::user_to_json(parsed));
  profile["phone"] = base::member_or_null(user, "phone");
  profile["has_password"] = base::member_or_null(user, "has_password");
  profile["avatar"] = base::member_or_null(user, "avatar");
  // An explicit wechat_bound wins. Otherwise a non-empty openid string gives true, an empty or
  // non-string one false, and with neither member the state stays null, meaning not known.
  if (user.contains("wechat_bound")) {
    profile["wechat_bound"] = user["wechat_bound"];
  } else if (user.contains("wechat_openid")) {
    const json& openid = user["wechat_openid"];
    profile["wechat_bound"] = openid.is_string() && !openid.get<std::string>().empty();
  } else {
    profile["wechat_bound"] = nullptr;
  }
  return profile;
}

// Checks twice that the sign-in is still the one the request was made for: first through the
// access check, then against the stored session under the lock. The second is needed because
// another sign-in can be stored between the first check and taking the lock.
Result<json> refresh_session_user(const FlowContext& context, const HubCredentials& account, const json& user) {
  TRY_ASSIGN(const HubCredentials current, context.account_in_use());
  if (!same_sign_in(current, account)) return fail("登录账号已变化，请重新打开账号设置");
  TRY_ASSIGN(const records::User parsed, parse_hub_user(user));
  {
    // Held from the read to the write, so the session written back is the one just compared and no
    // newer login is overwritten.
    TRY_ASSIGN(auto locks, lock_stored_login(context.account));
    TRY_ASSIGN(records::Session session, read_hub_session());
    if (session.hub != account.hub || session.token != account.token || session.user.id != parsed.id) {
      return fail("登录账号已变化");
    }
    session.user = parsed;
    TRY_ASSIGN(const CredentialEntry entry, hub_session_entry());
    auto text = records::session_to_text(session);
    if (!text || !entry.write(*text)) return fail("无法保存账号信息");
    // Called after the write, so whoever reads the session again because of it finds the new user.
    context.account.session_changed();
  }  // the login-store mutex goes first, then the file lock
  TRY_ASSIGN(json profile, hub_profile_reply(user));
  return json{{"ok", true}, {"user", std::move(profile)}};
}

Result<json> hub_auth_flow_dispatch(const FlowContext& context, std::string_view action, const json& body) {
  // An invalid configured address refuses every action, including those that then use the hub of
  // the signed-in account instead.
  TRY_ASSIGN(const std::string hub, validate_service_address(read_hub_config()));
  if (action == "sms_send") return sms_send(context, hub, body);
  if (action == "sms_login") return phone_sign_in(context.account, hub, "login/sms", body);
  if (action == "phone_register") return phone_sign_in(context.account, hub, "register/phone", body);
  if (action == "me" || action == "update" || action == "phone_bind") return profile_action(context, action, body);
  if (action == "invite_bind") return invite_bind(context, body);
  if (action == "qr_create") return qr_create(context, hub, body);
  if (action == "qr_open") return qr_open_or_poll(context, hub, body, /*poll=*/false);
  if (action == "qr_poll") return qr_open_or_poll(context, hub, body, /*poll=*/true);
  if (action == "qr_cancel") return qr_cancel(context.account, body);
  return fail("不支持此账号操作");
}

void register_auth_flow_commands(command::CommandTable& table, std::shared_ptr<AccountContext> context,
                                 std::shared_ptr<SessionHost> host) {
  ZELQA_ASSERT(context != nullptr && host != nullptr, "the account flows need the account context and the host");
  table.add("hub_auth_flow",
            [context, host](const command::CommandContext&, std::string action, json body) -> Result<json> {
              return hub_auth_flow_command(*context, *host, action, body);
            });
  table.add("hub_admin", [context, host](const command::CommandContext&) -> Result<json> {
    TRY_ASSIGN(const std::filesystem::path root, running_account_root(*host));
    TRY(hub_admin_open(*context, root, [&host](std::string_view url) { return host->open_url(url); }));
    return json(nullptr);
  });
}

}  // namespace zelqa::account

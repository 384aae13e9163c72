/*
 * Runs the sign-in gate: it reports the login state, signs in and out, and registers these actions
 * as commands. The `_request` functions and `sign_in_body` handle the hub and the stored session,
 * while `hub_login` and `hub_logout` wrap them with the host's work: pause or confirm first, stop
 * services, change the session, then restart. That order matters, because running conversations
 * belong to the old session and must be settled before it is replaced. The status path goes from
 * `hub_status` through `auth_lost_pause` to `hub_status_report`.
 */
#include "account/hub_commands.h"

#include <fstream>
#include <string>
#include <system_error>

#include "account/access_check.h"
#include "account/account_context.h"
#include "account/account_home.h"
#include "account/auth_check.h"
#include "account/current_profile.h"
#include "account/hub_address.h"
#include "account/hub_client.h"
#include "account/session_store.h"
#include "account/store_login.h"
#include "base/json_fields.h"
#include "base/utf8.h"

namespace zelqa::account {
namespace {

// The pause report must say "ok" true; a report without that member counts as not saved and stops
// the sign-in.
base::Result<void> pause_before_sign_in(AccountContext& context, SessionHost& host) {
  if (!base::member_is_true(pause_running_sessions(context, host), "ok")) return base::fail(std::string(kSignInNotSavedText));
  return base::ok();
}

// The signed-in form needs the hub to confirm the same user as stored.
base::Result<nlohmann::ordered_json> signed_in_status(AccountContext& context,
                                                     const std::filesystem::path& profile_root) {
  // The steps run from local to remote, and the first failure is returned as an error text, which
  // `hub_status_report` turns into the not-signed-in form.
  TRY_ASSIGN(const records::Session session, read_profile_session(context, profile_root));
  TRY(hub_service_status(context, session.hub));
  TRY_ASSIGN(const HubMeAnswer me, hub_me(context, session));
  const nlohmann::json& raw_user = base::member_or_null(me.reply, "user");
  TRY_ASSIGN(const records::User user, parse_hub_user(raw_user));
  // A token that the hub answers with another user must not be shown as the stored account's
  // login.
  if (user.id != session.user.id) return base::fail(std::string(kIdentityChangedText));
  const bool invite_bound = base::member_is_true(raw_user, "invite_bound");
  // Built as a run-time value (members in ascending order), with the user
  // record put in afterwards so that it keeps its own order; "user" sorts last.
  nlohmann::ordered_json status = nlohmann::json{{"authenticated", true}, {"state", "authenticated"},
                                                 {"localAccess", false},  {"hub", session.hub},
                                                 {"inviteRequired", false}, {"inviteBound", invite_bound}};
  status["user"] = records::user_to_json(user);
  return status;
}

}  // namespace

base::Result<void> hub_login_request(AccountContext& context, std::string_view hub, std::string_view username,
                                     std::string_view password) {
  TRY_ASSIGN(const std::string address, validate_service_address(hub));
  // Only the name is trimmed. Spaces in a password are part of it, so a password of spaces passes
  // the check below and is sent as typed.
  const std::string_view trimmed = base::trim_unicode(username);
  if (trimmed.empty() || password.empty()) return base::fail("请输入用户名和密码");
  TRY(hub_service_status(context, address));
  TRY_ASSIGN(const nlohmann::json reply,
             hub_auth_call(context, address, "login", std::nullopt,
                           nlohmann::json{{"username", std::string(trimmed)}, {"password", std::string(password)}}));
  return store_login(context, address, reply, false);
}

base::Result<void> sign_in_body(AccountContext& context, std::string_view hub, std::string_view username,
                                std::string_view password, bool remember) {
  TRY(hub_login_request(context, hub, username, password));
  // By now the hub has accepted and the session is stored, so a failure here or in the restart
  // preparation has to be undone. The preparation is skipped when saving the login failed.
  auto finished = save_remembered_login(username, password, remember);
  if (finished) finished = prepare_login_restart(context);
  if (!finished) {
    // No half-finished sign-in stays behind: the machine is signed out again.
    static_cast<void>(hub_logout_request(context));
    // The result of the undo is dropped so that the user sees the first error, the one that
    // stopped the sign-in.
    return finished;
  }
  return base::ok();
}

base::Result<void> hub_logout_request(AccountContext& context) {
  // The lock is held until the function returns, so it also covers the request to the hub at the
  // end.
  TRY_ASSIGN(const StoredLoginLock lock, lock_stored_login(context));
  // Read before the stored session is cleared, because the last step still needs its hub address
  // and token.
  const auto session = read_hub_session();
  const auto folder = account_home_dir() / "accounts";
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return base::fail("无法保存退出状态");
  {
    constexpr std::string_view kLoggedOut = "logged out";
    std::ofstream marker(folder / "logged-out", std::ios::binary | std::ios::trunc);
    marker.write(kLoggedOut.data(), static_cast<std::streamsize>(kLoggedOut.size()));
    marker.close();
    // Tested after `close`, since buffered bytes may reach the disk only then and a full disk
    // would otherwise go unnoticed.
    if (!marker) return base::fail("无法保存退出状态");
  }
  context.session_changed();
  // If clearing fails, the function ends here with the marker already written and the hub not
  // contacted.
  TRY(clear_hub_session(context));
  if (session) {
    // A sign-out succeeds without the network: the hub's answer is not read.
    static_cast<void>(hub_auth_call(context, session->hub, "logout", session->token, nlohmann::json::object()));
  }
  return base::ok();
}

nlohmann::ordered_json hub_status_report(AccountContext& context, const std::filesystem::path& profile_root) {
  auto status = signed_in_status(context, profile_root);
  if (status) return std::move(*status);
  const std::string text = status.error().message;
  const std::string code = auth_error_report(text)["error"]["code"].get<std::string>();
  // These two codes mean that signing in again can help. Other failures, such as a timeout, give
  // "unavailable", which `auth_lost_pause` does not treat as a lost login.
  const bool reauth = code == "auth_forbidden" || code == "auth_session_expired";
  return nlohmann::json{{"authenticated", false},
                        {"state", reauth ? "reauth_required" : "unavailable"},
                        {"hub", read_hub_config()},
                        {"error", text},
                        {"errorCode", code}};
}

nlohmann::ordered_json auth_lost_pause(AccountContext& context, SessionHost& host,
                                       const std::filesystem::path& profile_root) {
  const nlohmann::ordered_json report_form = hub_status_report(context, profile_root);
  // An unreachable hub must not interrupt work: without a lost login the report goes back
  // unchanged and no conversation is paused.
  if (report_form.value("state", "") != "reauth_required") return report_form;
  // The not-signed-in form holds no record: a run-time value, kept sorted as
  // members are added.
  nlohmann::json status = report_form;
  const nlohmann::json report = pause_running_sessions(context, host);
  status["pauseReport"] = report;
  // Replaces the hub's error text with one that tells whether the conversations were saved;
  // "errorCode" keeps the original cause.
  status["error"] = base::member_is_true(report, "ok") ? kLostPausedText : kLostNotSavedText;
  return status;
}

base::Result<void> hub_login(AccountContext& context, SessionHost& host, std::string_view hub,
                             std::string_view username, std::string_view password, bool remember) {
  base::Result<void> paused = base::fail(std::string(kSignInNotSavedTaskText));
  try {
    paused = pause_before_sign_in(context, host);
  } catch (...) {
    // An exception while pausing leaves it unknown whether the conversations were saved, so it
    // ends the sign-in before services stop or the hub is asked.
    return base::fail(std::string(kSignInNotSavedTaskText));
  }
  TRY(std::move(paused));
  stop_services_for_sign_in(host);
  TRY(sign_in_body(context, hub, username, password, remember));
  // Reached only after a complete sign-in: a wrong password returns above, with the previous
  // recovery still valid and no restart.
  host.revoke_previous_recovery();
  perform_login_restart(host);
  return base::ok();
}

base::Result<void> hub_logout(AccountContext& context, SessionHost& host) {
  base::Result<void> confirmed = base::fail(std::string(kLogoutTaskText));
  try {
    // Nothing has been stopped yet, so a refusal or an exception here leaves the program running
    // as before.
    confirmed = confirm_logout_dialog(context, host);
  } catch (...) {
    return base::fail(std::string(kLogoutTaskText));
  }
  TRY(std::move(confirmed));
  host.stop_service(HostService::remote_link);
  host.revoke_previous_recovery();
  // The stop flag stays set through the restart, so that no cloud question
  // of the old account starts meanwhile.
  static_cast<void>(host.cancel_cloud_questions());
  host.stop_service(HostService::company_model_bridge);
  host.stop_service(HostService::education);
  host.stop_service(HostService::agent_shell);
  host.close_agent_view();
  // Without a sign-out there is no restart to end the stop flag, so it is cleared here; otherwise
  // cloud questions would stay blocked for the account that is still in use.
  if (auto signed_out = hub_logout_request(context); !signed_out) {
    host.clear_cloud_question_stop();
    return signed_out;
  }
  perform_login_restart(host);
  return base::ok();
}

nlohmann::ordered_json hub_status(AccountContext& context, SessionHost& host) {
  const std::optional<std::filesystem::path> root = host.account_root();
  // The host's own account folder takes precedence; the current profile folder is used when the
  // host has none.
  return auth_lost_pause(context, host, root ? *root : current_profile_dir());
}

base::Result<nlohmann::ordered_json> hub_remembered_login() {
  TRY_ASSIGN(const auto login, read_remembered_login());
  // Having no remembered login is a normal answer, JSON null, and stays distinct from a failure to
  // read it.
  if (!login) return nlohmann::ordered_json(nullptr);
  return records::remembered_login_to_json(*login);
}

void register_commands(command::CommandTable& table, std::shared_ptr<AccountContext> context,
                       std::shared_ptr<SessionHost> host) {
  ZELQA_ASSERT(context != nullptr && host != nullptr, "the sign-in commands need the account context and the host");
  // The handlers copy the shared pointers, so the context and the host live at least as long as
  // the registered commands.
  table.add("hub_status", [context, host](const command::CommandContext&) -> base::Result<nlohmann::ordered_json> {
    return hub_status(*context, *host);
  });
  table.add("hub_login", [context, host](const command::CommandContext&, std::string hub, std::string username,
                                         std::string password, bool remember) -> base::Result<void> {
    return hub_login(*context, *host, hub, username, password, remember);
  });
  table.add("hub_logout", [context, host](const command::CommandContext&) -> base::Result<void> {
    return hub_logout(*context, *host);
  });
  table.add("hub_remembered_login",
            [](const command::CommandContext&) -> base::Result<nlohmann::ordered_json> { return hub_remembered_login(); });
  table.add("hub_forget_login",
            [](const command::CommandContext&) -> base::Result<void> { return forget_remembered_login(); });
}

}  // namespace zelqa::account

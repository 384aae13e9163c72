/*
 * Watches over the login and brings running conversations to rest before the account goes away.
 * The watch, the logout dialog and the sign-in check all go through pause_running_sessions, which
 * keeps its last report and the agent's address in the context under one mutex.
 * ensure_pause_settled reads that report later, so a failed pause holds a sign-in back until a new
 * pause is ok.
 */
#include "account/lifecycle.h"

#include <array>
#include <mutex>

#include "account/access_check.h"
#include "account/account_context.h"
#include "account/renewal.h"
#include "base/json_fields.h"

namespace zelqa::account {

base::Result<void> refresh_if_due(AccountContext& context, const std::filesystem::path& account_root) {
  // A marked, switched or signed-out session fails here, which is how the
  // worker learns of a lost login.
  TRY_ASSIGN(const records::Session session, read_profile_session(context, account_root));
  return refresh_session_if_due(context, session);
}

bool is_login_loss_error(std::string_view error_text) {
  const auto colon = error_text.find(':');
  if (colon == std::string_view::npos) return false;
  static constexpr std::array<std::string_view, 4> kLost{"FORBIDDEN", "UNAUTHORIZED", "INVITE_REQUIRED",
                                                          "AUTH_RENEWAL_REQUIRED"};
  // The whole code is compared, not a prefix: "UNAUTHORIZED: x" is a loss, while
  // "AUTH_SERVICE_UNAVAILABLE: x" matches no entry and stays a passing failure.
  const auto code = error_text.substr(0, colon);
  for (const auto lost : kLost) {
    if (code == lost) return true;
  }
  return false;
}

namespace {

bool report_ok(const nlohmann::json& report) { return base::member_is_true(report, "ok"); }

}  // namespace

nlohmann::json pause_running_sessions(AccountContext& context, SessionHost& host) {
  auto& last = context.pause();
  std::lock_guard lock(last.mutex);
  const auto url = host.running_agent_url();
  // An earlier ok report says nothing about an agent at a new address, so that one is paused
  // afresh.
  if (last.report && report_ok(*last.report) && (!url || url == last.dsh_url)) return *last.report;
  host.stop_service(HostService::remote_link);
  // Asked again after the remote link is stopped, so that an agent that ended in between counts as
  // nothing to pause and not as a failed request.
  const auto now_url = host.running_agent_url();
  nlohmann::json report;
  if (!now_url) {
    report = {{"ok", true}, {"saved", true}, {"settled", true}, {"count", 0}};
  } else {
    auto answer = host.recovery_request(*now_url, "authPause");
    report = answer ? std::move(*answer) : nlohmann::json{{"ok", false}, {"saved", false}, {"settled", false}};
  }
  if (!host.cancel_cloud_questions()) {
    // An answer of another kind than an object cannot carry the two members;
    // it becomes a report of its own that says nothing was saved.
    if (!report.is_object()) report = nlohmann::json{{"settled", false}};
    report["ok"] = false;
    report["saved"] = false;
  }
  // Services stop only after a confirmed save. Otherwise the agent shell keeps running, so that a
  // later pause can still ask it to save.
  if (report_ok(report)) {
    host.stop_service(HostService::company_model_bridge);
    host.stop_service(HostService::education);
    host.stop_service(HostService::agent_shell);
    host.close_agent_view();
  }
  last.report = report;
  last.dsh_url = url;
  // Cleared after a failed pause too, because cancel_cloud_questions has set the flag for the
  // whole process.
  host.clear_cloud_question_stop();
  return report;
}

base::Result<bool> list_running_sessions(SessionHost& host) {
  if (host.cloud_questions_running()) return true;
  const auto url = host.running_agent_url();
  if (!url) return false;
  TRY_ASSIGN(const nlohmann::json answer, host.recovery_request(*url, "authActive"));
  if (!answer.is_object() || !answer.contains("sessionIds") || !answer["sessionIds"].is_array()) {
    return base::fail(std::string(kRunningUnknownText));
  }
  return !answer["sessionIds"].empty();
}

base::Result<void> confirm_logout_dialog(AccountContext& context, SessionHost& host) {
  const auto running = list_running_sessions(host);
  // An agent that cannot tell is asked about rather than signed out silently.
  if (!running || *running) {
    if (!host.confirm(kLogoutQuestion)) {
      return base::fail(std::string(kLogoutCancelledText));
    }
  }
  if (!report_ok(pause_running_sessions(context, host))) return base::fail(std::string(kLogoutNotSavedText));
  return base::ok();
}

base::Result<void> ensure_pause_settled(AccountContext& context, SessionHost& host) {
  {
    // The lock ends with this block, because pause_running_sessions takes the same mutex.
    auto& last = context.pause();
    std::lock_guard lock(last.mutex);
    if (!last.report || report_ok(*last.report)) return base::ok();
  }
  if (!report_ok(pause_running_sessions(context, host))) return base::fail(std::string(kSignInNotSavedText));
  return base::ok();
}

bool watch_login(AccountContext& context, SessionHost& host) {
  const auto root = host.account_root();
  if (!root) return false;
  bool lost = false;
  // A failure that is no login loss falls through: with the renewal in back-off the watch ends
  // with false, otherwise the access check decides.
  if (auto refreshed = refresh_if_due(context, *root);
      !refreshed && is_login_loss_error(refreshed.error().message)) {
    lost = true;
  } else if (cached_session_current(context)) {
    // A renewal of the current session is in back-off: the session stands
    // until that renewal has its answer.
    return false;
  } else if (auto access = ensure_hub_access(context, *root, "");
             !access && is_login_loss_error(access.error().message)) {
    lost = true;
  }
  if (!lost) return false;
  // The report is not needed here: it stays in the context for ensure_pause_settled, and the page
  // is told whether or not the save worked.
  static_cast<void>(pause_running_sessions(context, host));
  host.login_lost();
  return true;
}

}  // namespace zelqa::account

#include "account/lifecycle.h"

#include <array>
#include <mutex>

#include "account/access_check.h"
#include "account/renewal.h"

namespace zelqa::account {

base::Result<void> refresh_if_due(const std::filesystem::path& account_root) {
  // A marked, switched or signed-out session fails here, which is how the
  // worker learns of a lost login.
  TRY_ASSIGN(const records::Session session, read_profile_session(account_root));
  return refresh_session_if_due(session);
}

bool is_login_loss_error(std::string_view error_text) {
  const auto colon = error_text.find(':');
  if (colon == std::string_view::npos) return false;
  static constexpr std::array<std::string_view, 4> kLost{"FORBIDDEN", "UNAUTHORIZED", "INVITE_REQUIRED",
                                                          "AUTH_RENEWAL_REQUIRED"};
  const auto code = error_text.substr(0, colon);
  for (const auto lost : kLost) {
    if (code == lost) return true;
  }
  return false;
}

namespace {

struct LastPause {
  std::mutex mutex;
  std::optional<nlohmann::json> report;
  std::optional<std::string> dsh_url;
};

LastPause& last_pause() {
  static LastPause last;
  return last;
}

bool report_ok(const nlohmann::json& report) {
  if (!report.is_object()) return false;
  const auto ok = report.find("ok");
  return ok != report.end() && ok->is_boolean() && ok->get<bool>();
}

std::optional<std::string> dsh_url(const PauseServices& services) {
  return services.running_dsh_url ? services.running_dsh_url() : std::nullopt;
}

void call(const std::function<void()>& stop) {
  if (stop) stop();
}

}  // namespace

nlohmann::json pause_running_sessions(const PauseServices& services) {
  auto& last = last_pause();
  std::lock_guard lock(last.mutex);
  const auto url = dsh_url(services);
  if (last.report && report_ok(*last.report) && (!url || url == last.dsh_url)) return *last.report;
  call(services.remote_connector_stop);
  const auto now_url = dsh_url(services);
  nlohmann::json report;
  if (!now_url) {
    report = {{"ok", true}, {"saved", true}, {"settled", true}, {"count", 0}};
  } else if (!services.recovery_request) {
    report = {{"ok", false}, {"saved", false}, {"settled", false}};
  } else {
    auto answer = services.recovery_request(*now_url, "authPause");
    report = answer ? std::move(*answer) : nlohmann::json{{"ok", false}, {"saved", false}, {"settled", false}};
  }
  const bool questions_stopped = services.qa_cancel_all ? services.qa_cancel_all() : true;
  if (!questions_stopped) {
    // An answer of another kind than an object cannot carry the two members;
    // it becomes a report of its own that says nothing was saved.
    if (!report.is_object()) report = nlohmann::json{{"settled", false}};
    report["ok"] = false;
    report["saved"] = false;
  }
  if (report_ok(report)) {
    call(services.stop_company_llm);
    call(services.stop_education);
    call(services.dsh_shutdown);
    call(services.close_dsh_view);
  }
  last.report = report;
  last.dsh_url = url;
  call(services.qa_clear_stop_flag);
  return report;
}

base::Result<bool> list_running_sessions(const PauseServices& services) {
  if (services.qa_any_running && services.qa_any_running()) return true;
  const auto url = dsh_url(services);
  if (!url) return false;
  if (!services.recovery_request) return base::fail(std::string(kRunningUnknownText));
  TRY_ASSIGN(const nlohmann::json answer, services.recovery_request(*url, "authActive"));
  if (!answer.is_object() || !answer.contains("sessionIds") || !answer["sessionIds"].is_array()) {
    return base::fail(std::string(kRunningUnknownText));
  }
  return !answer["sessionIds"].empty();
}

base::Result<void> confirm_logout_dialog(const PauseServices& services,
                                         const std::function<bool(std::string_view, std::string_view)>& confirm) {
  const auto running = list_running_sessions(services);
  // An agent that cannot tell is asked about rather than signed out silently.
  if (!running || *running) {
    if (!confirm || !confirm(kLogoutConfirmTitle, kLogoutConfirmText)) {
      return base::fail(std::string(kLogoutCancelledText));
    }
  }
  if (!report_ok(pause_running_sessions(services))) return base::fail(std::string(kLogoutNotSavedText));
  return base::ok();
}

base::Result<void> ensure_pause_settled(const PauseServices& services) {
  {
    auto& last = last_pause();
    std::lock_guard lock(last.mutex);
    if (!last.report || report_ok(*last.report)) return base::ok();
  }
  if (!report_ok(pause_running_sessions(services))) return base::fail(std::string(kSignInNotSavedText));
  return base::ok();
}

void reset_pause_memory() {
  auto& last = last_pause();
  std::lock_guard lock(last.mutex);
  last.report.reset();
  last.dsh_url.reset();
}

}  // namespace zelqa::account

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

}  // namespace

nlohmann::json pause_running_sessions(const PauseServices& services) {
  auto& last = last_pause();
  std::lock_guard lock(last.mutex);
  const auto url = services.running_dsh_url ? services.running_dsh_url() : std::nullopt;
  if (last.report && last.report->value("ok", false) && (!url || url == last.dsh_url)) return *last.report;
  if (services.remote_connector_stop) services.remote_connector_stop();
  const auto now_url = services.running_dsh_url ? services.running_dsh_url() : std::nullopt;
  nlohmann::json report;
  if (!now_url) {
    report = {{"ok", true}, {"saved", true}, {"settled", true}, {"count", 0}};
  } else {
    // The agent's pause request comes with the agent RPC; until then a running
    // agent cannot confirm that its conversations were saved.
    report = {{"ok", false}, {"saved", false}, {"settled", false}};
  }
  last.report = report;
  last.dsh_url = url;
  return report;
}

}  // namespace zelqa::account

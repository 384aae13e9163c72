#include "desktop/session_host.h"

#include <chrono>
#include <future>
#include <thread>
#include <utility>

#include "account/lifecycle.h"
#include "agent/recovery/recovery.h"
#include "agent/recovery/recovery_request.h"
#include "agent/rpc/dsh_rpc_client.h"
#include "app/main_window.h"
#include "app/window_commands.h"
#include "base/thread_role.h"
#include "knowledge/qa_registry.h"
#include "os/locale.h"

namespace zelqa::desktop {

DesktopSessionHost::DesktopSessionHost(std::shared_ptr<ShellCell> cell, std::shared_ptr<SessionCell> session,
                                       std::shared_ptr<ServiceStops> stops,
                                       std::shared_ptr<agent::launch::AgentHost> agent)
    : cell_(std::move(cell)),
      session_(std::move(session)),
      stops_(std::move(stops)),
      agent_(std::move(agent)),
      opener_(os::desktop_opener()) {}

std::optional<std::filesystem::path> DesktopSessionHost::account_root() {
  if (const auto session = session_->session.get()) return session->paths.root;
  return std::nullopt;
}

std::optional<std::string> DesktopSessionHost::running_agent_url() {
  auto url = agent::rpc::running_dsh_url(*agent_->dsh());
  if (!url) return std::nullopt;
  return std::move(*url);
}

base::Result<nlohmann::json> DesktopSessionHost::recovery_request(const std::string& url, std::string_view action) {
  return agent::recovery::recovery_request(*agent_->dsh(), url, {{"action", action}});
}

// The cloud questions of this process are those of the process-wide registry.

bool DesktopSessionHost::cancel_cloud_questions() { return knowledge::qa_cancel_all(knowledge::qa_request_registry()); }

bool DesktopSessionHost::cloud_questions_running() { return knowledge::qa_any_running(knowledge::qa_request_registry()); }

void DesktopSessionHost::clear_cloud_question_stop() { knowledge::qa_request_registry().clear_stop_flag(); }

void DesktopSessionHost::stop_service(account::HostService service) { stops_->stop(service); }

// The next start of the agent makes the view anew, in the data folder of the
// account then signed in.
void DesktopSessionHost::close_agent_view() {
  // The next account's conversations are other ones.
  agent_->set_wanted_session(std::nullopt);
  if (auto* shell = cell_->shell.load()) shell->close_web_view(app::kDshViewLabel);
}

bool DesktopSessionHost::confirm(const account::Question& question) {
  // The answer comes from the window thread: waiting for it there would never end.
  base::assert_not_window_thread();
  // False when there is no window to ask in.
  auto* shell = cell_->shell.load();
  if (shell == nullptr) return false;
  const bool english = app::dialogs_in_english(app::language_setting(session_->session.get().get()),
                                               os::system_language());
  shell::MessageDialogOptions dialog{shell::MessageKind::Warning, shell::MessageButtons::OkCancel,
                                     std::string(english ? question.title_en : question.title),
                                     std::string(english ? question.text_en : question.text)};
  app::word_dialog_buttons(dialog, english);
  std::promise<bool> answer;
  auto chosen = answer.get_future();
  shell->show_message_dialog(
      std::move(dialog), [answer = std::move(answer)](bool ok) mutable { answer.set_value(ok); });
  return chosen.get();
}

// The callers go on whatever happens: a failed epoch write only leaves the
// earlier records to the plug-in's own checks. Before the account session
// exists there is no agent home to revoke in.
void DesktopSessionHost::revoke_previous_recovery() {
  auto session = session_->session.get();
  if (!session) return;
  static_cast<void>(agent::recovery::revoke_previous_recovery(
      agent::recovery::agent_recovery_services(agent_->dsh(), std::move(session))));
}

base::Result<void> DesktopSessionHost::open_url(std::string_view url) {
  return opener_->open_url(url);
}

void DesktopSessionHost::release_instance_lock() { stops_->release_instance_lock(); }

void DesktopSessionHost::restart_program() {
  if (auto* shell = cell_->shell.load()) shell->restart();
}

void DesktopSessionHost::await_exit() {
  base::assert_not_window_thread();
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

void DesktopSessionHost::login_lost() {
  if (auto* shell = cell_->shell.load()) shell->emit(shell::kAllViews, "hub-locked", nullptr);
}

}  // namespace zelqa::desktop

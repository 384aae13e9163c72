// The desktop's side of sign-in, sign-out, the pause and the watch over the
// login: the one implementation of account::SessionHost.
#pragma once

#include <memory>

#include "account/session_host.h"
#include "agent/launch/agent_host.h"
#include "desktop/service_stops.h"
#include "desktop/session_cell.h"
#include "desktop/shell_cell.h"
#include "os/opener.h"

namespace zelqa::desktop {

class DesktopSessionHost : public account::SessionHost {
 public:
  DesktopSessionHost(std::shared_ptr<ShellCell> cell, std::shared_ptr<SessionCell> session,
                     std::shared_ptr<ServiceStops> stops, std::shared_ptr<agent::launch::AgentHost> agent);

  std::optional<std::filesystem::path> account_root() override;
  std::optional<std::string> running_agent_url() override;
  base::Result<nlohmann::json> recovery_request(const std::string& url, std::string_view action) override;
  bool cancel_cloud_questions() override;
  bool cloud_questions_running() override;
  void clear_cloud_question_stop() override;
  void stop_service(account::HostService service) override;
  void close_agent_view() override;
  bool confirm(const account::Question& question) override;
  void revoke_previous_recovery() override;
  base::Result<void> open_url(std::string_view url) override;
  void release_instance_lock() override;
  void restart_program() override;
  // Never returns: the command that restarts is not answered, the process
  // ends under it.
  void await_exit() override;
  void login_lost() override;

 private:
  std::shared_ptr<ShellCell> cell_;
  std::shared_ptr<SessionCell> session_;
  std::shared_ptr<ServiceStops> stops_;
  std::shared_ptr<agent::launch::AgentHost> agent_;
  std::shared_ptr<os::Opener> opener_;
};

}  // namespace zelqa::desktop

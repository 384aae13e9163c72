// What sign-in, sign-out, the pause of running conversations and the watch
// over the login need of the program around the accounts subsystem. The
// desktop implements it once; a service that a sign-in must stop joins the
// program here and nowhere else.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace zelqa::account {

// The services that a sign-in, a sign-out or a pause stops.
enum class HostService {
  remote_link,
  company_model_bridge,
  education,
  agent_shell,
};

// A question to the user in both of the program's languages.
struct Question {
  std::string_view title;
  std::string_view text;
  std::string_view title_en;
  std::string_view text_en;
};

class SessionHost {
 public:
  virtual ~SessionHost() = default;

  // The running profile folder (the `root` of the application's paths);
  // nothing before start-up resolved it.
  virtual std::optional<std::filesystem::path> account_root() = 0;

  // The running agent shell's address, or nothing while it does not run.
  virtual std::optional<std::string> running_agent_url() = 0;
  // One call of the agent's recovery plug-in ("zelqa-recovery/request") at
  // `url` with {"action": action, "managementToken": …}; the call's result.
  virtual base::Result<nlohmann::json> recovery_request(const std::string& url, std::string_view action) = 0;
  // Stops every running cloud question and sets the process-wide stop flag of
  // the cloud questions; true when all stopped.
  virtual bool cancel_cloud_questions() = 0;
  virtual bool cloud_questions_running() = 0;
  virtual void clear_cloud_question_stop() = 0;

  // Stops one service; does nothing when it does not run.
  virtual void stop_service(HostService service) = 0;
  // Closes the agent's web view ("dsh") when it exists.
  virtual void close_agent_view() = 0;

  // A blocking OK/Cancel question to the user, in the program's language;
  // true for OK.
  virtual bool confirm(const Question& question) = 0;
  // Revokes the previous session's automatic recovery of interrupted work.
  virtual void revoke_previous_recovery() = 0;
  // Opens a web link with the system's default handler.
  virtual base::Result<void> open_url(std::string_view url) = 0;

  // The restart after a sign-in or sign-out, in this order: give up the
  // single-instance lock so that the new process can take it, ask the window
  // shell to restart the program, then block until the process ends (which
  // a host in a test may skip).
  virtual void release_instance_lock() = 0;
  virtual void restart_program() = 0;
  virtual void await_exit() = 0;

  // Tells the page that the login is lost ("hub-locked").
  virtual void login_lost() = 0;
};

// The stops before a sign-in is finished, in this order: the remote link, the
// company-model bridge, the education service and the agent shell.
void stop_services_for_sign_in(SessionHost& host);

}  // namespace zelqa::account

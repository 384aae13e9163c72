// Registers the core's small local commands into the command table: window
// control and folder picking, opening paths and links, application
// information, the client log, ratings, project git commands and demo seeding.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/account_session.h"
#include "command/command_table.h"
#include "app/git_commands.h"
#include "app/open_commands.h"
#include "base/clock.h"
#include "os/opener.h"
#include "shell/window_shell.h"

namespace zelqa::app {

// What the bodies use, captured at registration, once the account's session
// exists.
struct LocalCommandServices {
  // The window shell once it exists, else null (`window_control` and
  // `pick_folder` then answer null).
  std::function<shell::WindowShell*()> window_shell;
  // The account's session.
  std::shared_ptr<const AccountSession> session;
  std::shared_ptr<os::Opener> opener = os::desktop_opener();
  // The agent shell host's `installed_dsh_version`: its version or "?".
  std::function<std::string()> installed_dsh_version;
  // The program's own version, as start-up records it in ".app-version".
  std::string app_version;
  // The time of a stored rating.
  const base::Clock* clock = &base::SystemClock::instance();
  GitOptions git;
};

// Adds `window_control`, `pick_folder`, `open_path`, `open_external`,
// `app_info`, `client_log`, `ratings_get`, `ratings_set`, `git_status`,
// `git_init`, `git_commit` and `demos_seed`. Every function member of
// `services` must be set.
void register_local_commands(command::CommandTable& table, LocalCommandServices services);

}  // namespace zelqa::app

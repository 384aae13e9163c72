// Registers the core's small local commands into the command table: window
// control and folder picking, opening paths and links, application
// information, the client log, ratings, project git commands and demo seeding.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/app_state.h"
#include "command/command_table.h"
#include "app/git_commands.h"
#include "app/open_commands.h"
#include "base/clock.h"
#include "os/opener.h"
#include "shell/window_shell.h"

namespace zelqa::app {

// The answer of a body that needs the account's folders before the
// application state exists; the gate refuses such calls first with the same
// text, so only a caller that bypasses it can see this.
inline constexpr std::string_view kNoAccountFoldersText = "UNAUTHORIZED: 请登录";

// What the bodies use, captured at registration. The table is built before
// the window shell and the application state exist, so both are looked up
// per call.
struct LocalCommandServices {
  // The window shell once it exists, else null (`window_control` and
  // `pick_folder` then answer null).
  std::function<shell::WindowShell*()> window_shell;
  // The registered application state, else null.
  std::function<std::shared_ptr<AppState>()> app_state = registered_app_state;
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

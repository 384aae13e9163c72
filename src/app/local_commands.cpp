/*
 * Binds command names to the functions that do the work. register_local_commands checks the
 * services, moves them behind one shared, read-only pointer and hands that to a helper per group
 * of commands; each lambda that needs the services keeps its own copy of the pointer, which keeps
 * them alive. Commands added with add return their result, while the two added with add_deferred
 * receive a responder and answer through it.
 */
#include "app/local_commands.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "app/app_info.h"
#include "app/client_log.h"
#include "app/demo_seed.h"
#include "app/local_path.h"
#include "app/ratings.h"
#include "app/window_commands.h"
#include "os/locale.h"

namespace zelqa::app {
namespace {

using Json = nlohmann::json;
using Services = std::shared_ptr<const LocalCommandServices>;

// Whole seconds since 1970; 0 for a clock set before it.
std::uint64_t unix_seconds_now(const base::Clock& clock) {
  // The clamp comes before the cast, since a clock at -1 would otherwise turn into
  // 18446744073709551615.
  return static_cast<std::uint64_t>(std::max<std::int64_t>(clock.unix_seconds(), 0));
}

void register_window_commands(command::CommandTable& table, const Services& services) {
  table.add_deferred("window_control",
                     [services](const command::CommandContext&, std::string action, command::Responder&& respond) {
                       // Asked for at each call rather than once at registration, so a shell that
                       // comes into being later is still found.
                       shell::WindowShell* shell = services->window_shell();
                       if (shell == nullptr) {
                         respond(Json(nullptr));
                         return;
                       }
                       window_control(*shell, std::move(action), std::move(respond));
                     });
  table.add_deferred("pick_folder", [services](const command::CommandContext&, command::Responder&& respond) {
    shell::WindowShell* shell = services->window_shell();
    if (shell == nullptr) {
      respond(Json(nullptr));
      return;
    }
    // The starting folder is worked out per call from the session and the system language. The
    // responder moves along with it, so the answer comes from pick_folder and not from this
    // lambda.
    pick_folder(*shell, folder_dialog_start(services->session.get(), os::system_language()),
                std::move(respond));
  });
}

void register_open_commands(command::CommandTable& table, const Services& services) {
  table.add("open_path", [services](const command::CommandContext&, std::string path) -> base::Result<void> {
    // No path check is needed here: open_path runs validate_local_path itself, unlike the git
    // commands below, whose lambdas call it first.
    return open_path(*services->opener, path);
  });
  table.add("open_external", [services](const command::CommandContext&, std::string url) -> base::Result<void> {
    return open_external(*services->opener, url);
  });
}

void register_account_file_commands(command::CommandTable& table, const Services& services) {
  table.add("app_info", [services](const command::CommandContext&) -> base::Result<Json> {
    const AppPaths& paths = services->session->paths;
    return app_info(paths, services->installed_dsh_version(), services->app_version);
  });
  table.add("client_log",
            [services](const command::CommandContext&, std::string line) -> base::Result<void> {
              const AppPaths& paths = services->session->paths;
              client_log(paths.logs, line);
              // Nothing that client_log may report is passed on; the page gets success once the
              // call comes back.
              return base::ok();
            });
  table.add("ratings_get", [services](const command::CommandContext&) -> base::Result<Json> {
    const AppPaths& paths = services->session->paths;
    return ratings_get(paths.root);
  });
  table.add("ratings_set",
            [services](const command::CommandContext&, std::string id, std::int32_t vote,
                       std::string comment) -> base::Result<Json> {
              const AppPaths& paths = services->session->paths;
              return ratings_set(paths.root, id, vote, comment, unix_seconds_now(*services->clock));
            });
}

void register_git_commands(command::CommandTable& table, const Services& services) {
  // The page polls every project's status: equal calls share one run.
  auto sharing = std::make_shared<GitStatusSharing>();
  // The sharing object is made once per registration and captured by git_status alone, so its
  // calls meet in the same object; git_init and git_commit go straight to their functions.
  table.add("git_status", [services, sharing](const command::CommandContext&,
                                              std::string path) -> base::Result<GitStatus> {
    // A failed check returns its error from the lambda, so a relative or missing path does not
    // reach the sharing object.
    TRY(validate_local_path(path));
    return sharing->status(path, services->git);
  });
  table.add("git_init", [services](const command::CommandContext&, std::string path) -> base::Result<GitStatus> {
    TRY(validate_local_path(path));
    return git_init(path, services->git);
  });
  table.add("git_commit", [services](const command::CommandContext&, std::string path,
                                     std::string message) -> base::Result<GitStatus> {
    TRY(validate_local_path(path));
    return git_commit(path, message, services->git);
  });
}

}  // namespace

void register_local_commands(command::CommandTable& table, LocalCommandServices services) {
  // Has to run before the move below empties services. An unset std::function would otherwise
  // throw only when a command first calls it. The clock is a raw pointer, so its object must
  // outlive the registered commands.
  ZELQA_ASSERT(services.window_shell && services.session && services.opener &&
                   services.installed_dsh_version && services.clock,
               "every service of the local commands must be given");
  const auto shared = std::make_shared<const LocalCommandServices>(std::move(services));
  register_window_commands(table, shared);
  register_open_commands(table, shared);
  register_account_file_commands(table, shared);
  register_git_commands(table, shared);
  table.add("demos_seed", [](const command::CommandContext&) -> base::Result<std::vector<DemoProject>> {
    return demos_seed();
  });
}

}  // namespace zelqa::app

#include "desktop/desktop.h"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "app/instance_lock.h"
#include "app/main_window.h"
#include "app/paths.h"
#include "app/window_handover.h"
#include "desktop/application.h"
#include "desktop/big_stack_thread.h"
#include "os/credential_store.h"
#include "shell/gtk_module.h"

namespace zelqa::desktop {
namespace {

constexpr int kStartupFailureCode = 101;

// Ends the process without unwinding: the watcher threads run on, and the
// static objects they use must stay.
[[noreturn]] void end_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

[[noreturn]] void startup_failure(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  end_process(kStartupFailureCode);
}

}  // namespace

int run() {
  // Read and removed before anything else, so no child ever inherits them.
  static_cast<void>(app::startup_intro_flag());
  static_cast<void>(app::handed_over_window_placement());

  auto home = app::resolve_home();
  if (!home) startup_failure(home.error().message);

  auto lock = app::acquire_instance_lock(*home);
  if (!lock) startup_failure("无法保护对话数据目录：" + lock.error().message);
  if (*lock == app::InstanceLock::not_owner) return 0;
  // A person sits at this process: a locked keyring is unlocked through the
  // desktop's prompt instead of failing the sign-in.
  os::ask_to_unlock_credentials();

  std::optional<base::Result<DesktopContext>> context;
  if (auto started = run_on_thread_with_stack(kContextStackSize, [&context] { context = build_context(); });
      !started) {
    startup_failure("unable to create thread with 8MiB stack: " + started.error().message);
  }
  if (!context || !*context) {
    startup_failure("the generated context failed during creation" +
                    (context ? ": " + context->error().message : std::string()));
  }

  // The toolkit starts on this thread, which becomes the window thread.
  auto backend = shell::load_gtk_backend();
  if (!backend) startup_failure("error while building Zelqa: " + backend.error().message);
  auto desktop = Desktop::create(std::move(*backend), std::move(**context));
  if (!desktop) startup_failure("error while building Zelqa: " + desktop.error().message);

  end_process((*desktop)->run());
}

}  // namespace zelqa::desktop

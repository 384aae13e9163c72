#include "agent/launch/dsh_stop.h"

#include <mutex>
#include <optional>

#include "os/process_tree.h"

namespace zelqa::agent::launch {

void dsh_kill_tree(DshRuntime& runtime, shell::WindowShell& shell) {
  std::optional<os::Child> child = runtime.take_process();
  // Closing the job ends the agent and everything it started.
  if (std::optional<os::KillOnCloseJob> job = runtime.take_job()) job->close();
  if (child) {
    // Whatever escaped the job still hangs below the agent's process. Every
    // failure here only means there is less left to end.
    static_cast<void>(os::kill_process_tree(child->pid()));
    static_cast<void>(child->kill());
    static_cast<void>(child->wait());
  }
  // Lines and exits of the ended process no longer count.
  runtime.release_status([](records::DshStatus& status) {
    status.state = kDshStopped;
    status.progress.reset();
    status.url.reset();
  });
  emit_dsh_status(runtime, shell);
}

void dsh_shutdown(const std::shared_ptr<DshRuntime>& runtime, shell::WindowShell& shell) {
  // An approval the agent asked the user's attention for is moot once it ends.
  shell.request_user_attention("main", std::nullopt);
  if (!runtime) return;
  std::lock_guard launch(runtime->launch_lock());
  dsh_kill_tree(*runtime, shell);
}

void stop_dsh(shell::WindowShell& shell, const std::shared_ptr<DshRuntime>& runtime) {
  dsh_shutdown(runtime, shell);
}

}  // namespace zelqa::agent::launch

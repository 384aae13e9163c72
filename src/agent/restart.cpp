#include "agent/restart.h"

#include "agent/dsh_stop.h"

namespace zelqa::agent {

base::Result<std::string> restart_dsh(shell::WindowShell& shell,
                                      const std::shared_ptr<DshRuntime>& runtime) {
  dsh_shutdown(runtime, shell);
  // The agent shell's launch is not part of this build, so there is never a
  // process to start again: the agent stays stopped.
  return runtime ? runtime->state() : std::string(kDshStopped);
}

}  // namespace zelqa::agent

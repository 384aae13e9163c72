/*
 * Builds the status held before any installation, and wraps it in shared ownership so its holders
 * lock one mutex.
 */
#include "maintenance/pyenv_status.h"

namespace zelqa::maintenance {

PyenvStatus pyenv_initial_status() {
  PyenvStatus status;
  status.step = kPyenvIdleStep;
  status.message = kPyenvNotInstalledMessage;
  return status;
}

std::shared_ptr<PyenvState> new_pyenv_state() {
  auto state = std::make_shared<PyenvState>();
  state->status = pyenv_initial_status();
  return state;
}

}  // namespace zelqa::maintenance

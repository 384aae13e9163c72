#include "app/run_modes.h"

#include <algorithm>

#include "os/environment.h"

namespace zelqa::app {

RunMode choose_run_mode(std::span<const char* const> args) {
  for (const auto& candidate : kRunModeSwitches) {
    const bool present = std::ranges::any_of(args, [&](const char* arg) {
      return arg != nullptr && std::string_view(arg) == candidate.argument;
    });
    if (present) return candidate.mode;
  }
  return RunMode::Desktop;
}

void install_local_code_key() { os::set_env(kLocalCodeKeyVariable, ZELQA_LOCAL_CODE_KEY_VALUE); }

}  // namespace zelqa::app

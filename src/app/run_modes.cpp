/*
 * Picks the process's mode, hands the local code key to children and ends auxiliary modes.
 */
#include "app/run_modes.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <unistd.h>

#include "os/environment.h"

namespace zelqa::app {

RunMode choose_run_mode(std::span<const char* const> args) {
  // Given "--ssh-mcp --auth-check", AuthCheck wins because the table lists it earlier.
  for (const auto& candidate : kRunModeSwitches) {
    const bool present = std::ranges::any_of(args, [&](const char* arg) {
      return arg != nullptr && std::string_view(arg) == candidate.argument;
    });
    if (present) return candidate.mode;
  }
  return RunMode::Desktop;
}

void end_auxiliary_mode(int status) {
  // _exit does not flush stdio buffers, so output still held there would be lost.
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  std::exit(status);
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  std::exit(status);
#endif
#endif
  _exit(status);
}

void install_local_code_key() { os::set_env(kLocalCodeKeyVariable, ZELQA_LOCAL_CODE_KEY_VALUE); }

}  // namespace zelqa::app

// Whether a process has ended, as the tests see it through /proc.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "testing/files.h"

namespace zelqa::testing {

// True when `pid` no longer exists or is a zombie waiting to be reaped.
inline bool process_ended(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && stat.compare(close + 1, 3, " Z ") == 0);
}

// Waits, at most `limit`, until `pid` has ended.
inline bool process_ends_within(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  return eventually([pid] { return process_ended(pid); }, limit, std::chrono::milliseconds(20));
}

}  // namespace zelqa::testing

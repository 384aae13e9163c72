// Whether a process has ended, as the tests see it through /proc.
#pragma once

#include <sys/types.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>

#include "testing/files.h"

namespace zelqa::testing {

// True when `pid` no longer exists or is a zombie waiting to be reaped. A
// thread-group leader shows as a zombie while its other threads are still
// ending, and its parent cannot reap it until they have: it counts as ended
// only once it is the last thread left.
inline bool process_ended(pid_t pid) {
  const std::string folder = "/proc/" + std::to_string(pid);
  const std::string stat = read_text(folder + "/stat");
  const auto close = stat.rfind(')');
  if (stat.empty()) return true;
  if (close == std::string::npos || stat.compare(close + 1, 3, " Z ") != 0) return false;
  std::error_code error;
  int threads = 0;
  for (std::filesystem::directory_iterator task(folder + "/task", error), end; !error && task != end; task.increment(error))
    ++threads;
  return threads <= 1;
}

// True when `pid` is the holder that a child started to end with its whole
// tree runs below ("zelqa-holder"): its command line carries the program's, so
// a search for the program by its command line or environment skips it.
inline bool is_process_holder(pid_t pid) {
  const std::string command = read_text("/proc/" + std::to_string(pid) + "/cmdline");
  const std::string program = command.substr(0, command.find('\0'));
  return std::filesystem::path(program).filename() == "zelqa-holder";
}

// Waits, at most `limit`, until `pid` has ended.
inline bool process_ends_within(pid_t pid, std::chrono::milliseconds limit = kHangLimit) {
  return eventually([pid] { return process_ended(pid); }, limit, std::chrono::milliseconds(20));
}

// How many children of this process still exist, zombies included.
inline int children_left() {
  int count = 0;
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_text(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state, parent;
    rest >> state >> parent;
    if (parent == self) ++count;
  }
  return count;
}

}  // namespace zelqa::testing

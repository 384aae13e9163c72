// The timers of the SSH runtime's two paths, with their designed values.
// Tests shorten them; nothing else changes them.
#pragma once

#include <chrono>

namespace zelqa::remote::connection {

struct SshRuntimeSettings {
  // How often a request tries the lock of a busy lane.
  std::chrono::milliseconds poll{25};
  // How long a request waits for its busy lane before giving up unsent.
  std::chrono::milliseconds lane_wait{35'000};
  // How long the writer thread may take to deliver a request line.
  std::chrono::milliseconds acknowledgement{15'000};
  // The length of one second of a reply deadline.
  std::chrono::milliseconds deadline_second{1'000};
};

}  // namespace zelqa::remote::connection

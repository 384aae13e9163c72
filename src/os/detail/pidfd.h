// pidfd calls through syscall(): glibc 2.36's <sys/pidfd.h> declares them
// without C linkage, so C++ code cannot link against its wrappers.
#pragma once

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zelqa::os::detail {

inline int pidfd_open(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U));
}

inline int pidfd_send_signal(int pidfd, int sig) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0U));
}

}  // namespace zelqa::os::detail

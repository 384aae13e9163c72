/*
 * Blocks a thread until inotify reports activity in a folder, a time limit passes or a stop is
 * requested. Creating the object registers the watch, and the kernel queues events from then on; a
 * wait empties that queue, first without blocking and then after poll. Events are discarded
 * undecoded, so the caller must look at the folder to learn what changed.
 */
#include "os/folder_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "base/thread_role.h"

namespace zelqa::os {
namespace {

constexpr std::uint32_t kChanges =
    IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_MODIFY;

// Reads every queued event; true when there was one.
bool drain(int fd) {
  alignas(inotify_event) std::array<char, 4096> buffer;
  bool any = false;
  // The descriptor is non-blocking, so an emptied queue ends the loop with EAGAIN instead of
  // hanging in read.
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      any = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return any;
  }
}

}  // namespace

base::Result<FolderWatch> FolderWatch::create(const std::filesystem::path& folder) {
  UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd) return base::fail(base::os_error_text(errno));
  if (::inotify_add_watch(fd.get(), folder.c_str(), kChanges | IN_ONLYDIR) < 0) {
    return base::fail(base::os_error_text(errno));
  }
  return FolderWatch(std::move(fd));
}

FolderWatch::Wake FolderWatch::wait(std::chrono::milliseconds limit, std::stop_token stop) {
  base::assert_not_window_thread();
  // Events already queued win over a requested stop and over a limit of zero.
  if (drain(fd_.get())) return Wake::changed;
  // A stop request writes to this counter, which the poll below watches
  // beside the folder.
  UniqueFd stopped(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stopped) return Wake::changed;
  // Declared after `stopped` and so destroyed before it: the callback cannot write to a closed
  // descriptor.
  std::stop_callback on_stop(stop, [fd = stopped.get()] {
    const std::uint64_t one = 1;
    static_cast<void>(::write(fd, &one, sizeof one));
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (stop.stop_requested()) return Wake::stopped;
    // Rounded up, so that 0.4 ms left polls for 1 ms; rounded down it would be 0 and end the wait
    // early.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Wake::timed_out;
    std::array<pollfd, 2> fds{pollfd{fd_.get(), POLLIN, 0}, pollfd{stopped.get(), POLLIN, 0}};
    // The cap keeps the cast within int. A limit of 150000 ms becomes polls of 60 s, 60 s and
    // about 30 s.
    const int timeout = left.count() > 60000 ? 60000 : static_cast<int>(left.count());
    const int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return Wake::changed;
    if (fds[1].revents != 0) return Wake::stopped;
    if (fds[0].revents != 0) {
      if (drain(fd_.get())) return Wake::changed;
      if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return Wake::changed;
    }
  }
}

}  // namespace zelqa::os

// Counts the openings of the files of one folder, as the kernel reports them
// (inotify), so that a test can tell how often the code under test read a
// file without any hook in that code. Only openings are seen: a look at a
// file's existence (stat) is not.
#pragma once

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "os/unique_fd.h"

namespace zelqa::testing {

class FileOpens {
 public:
  explicit FileOpens(const std::filesystem::path& folder)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    // Closings are watched too: they part two openings of the same file,
    // which the kernel would otherwise report as one.
    if (!fd_ || ::inotify_add_watch(fd_.get(), folder.c_str(), IN_OPEN | IN_CLOSE) < 0) {
      ADD_FAILURE() << "cannot watch " << folder << ": " << std::strerror(errno);
    }
  }

  // The openings of `name` since the last call; the kernel has queued them by
  // the time the opening call returned.
  int take(const std::string& name) {
    int opened = 0;
    alignas(inotify_event) std::array<char, 4096> buffer{};
    for (int rounds = 0; rounds < 1000; ++rounds) {
      const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
        if ((event->mask & IN_OPEN) != 0 && event->len > 0 && name == event->name) ++opened;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return opened;
  }

 private:
  os::UniqueFd fd_;
};

}  // namespace zelqa::testing

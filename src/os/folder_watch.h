// Waiting for a change in one folder without polling it: a file written and
// closed, created, renamed into or out of it, or removed. inotify stands in for
// what a folder's change notification is on other systems.
#pragma once

#include <chrono>
#include <filesystem>
#include <stop_token>

#include "base/result.h"
#include "os/unique_fd.h"

namespace zelqa::os {

class FolderWatch {
 public:
  enum class Wake { changed, timed_out, stopped };

  // Changes are collected from here on, so that a change made between a read
  // of the folder and the next wait still wakes that wait.
  static base::Result<FolderWatch> create(const std::filesystem::path& folder);

  // Waits until something changed in the folder since the last wait (or
  // since `create`), until `limit` has passed, or until `stop` is requested.
  // A failed wait counts as a change: the caller looks again.
  Wake wait(std::chrono::milliseconds limit, std::stop_token stop = {});

 private:
  explicit FolderWatch(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace zelqa::os

// Helpers shared by the account tests: environment changes that are undone,
// checks run in a forked child (for process-wide state), and a second
// process holding the account-store lock.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "account/account_store_lock.h"
#include "os/environment.h"
#include "testing/scoped_env.h"

namespace zelqa::account::test {

using ::zelqa::testing::ScopedEnv;

// Runs `body` in a forked child, so that what it sets once per process stays
// there. `body` returns its problems as text; empty means none.
inline void expect_in_child(const std::function<std::string()>& body) {
  EXPECT_EXIT(
      {
        const std::string problem = body();
        std::fputs(problem.c_str(), stderr);
        std::fflush(stderr);
        std::_Exit(problem.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Another process that holds the account-store lock of `home` from its
// construction until `release()` (or for `hold` when one is given).
class LockHolderProcess {
 public:
  explicit LockHolderProcess(const std::filesystem::path& home,
                             std::optional<std::chrono::milliseconds> hold = std::nullopt) {
    int ready[2], release[2];
    if (pipe(ready) != 0 || pipe(release) != 0) {
      ADD_FAILURE() << "pipe failed";
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(release[1]);
      auto lock = lock_account_store(home);
      const char byte = lock ? 'L' : 'E';
      if (write(ready[1], &byte, 1) != 1) std::_Exit(2);
      if (hold) {
        std::this_thread::sleep_for(*hold);
      } else {
        char ignored;
        if (read(release[0], &ignored, 1) < 0) std::_Exit(3);
      }
      std::_Exit(0);  // ending the process lets the lock go
    }
    close(ready[1]);
    close(release[0]);
    release_fd_ = release[1];
    char byte = 0;
    const bool got = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    held_ = got && byte == 'L';
    if (!held_) ADD_FAILURE() << "the other process could not take the lock";
  }
  ~LockHolderProcess() { release(); }

  void release() {
    if (release_fd_ >= 0) {
      close(release_fd_);  // end of file wakes the child
      release_fd_ = -1;
    }
    if (pid_ > 0) {
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  bool held() const { return held_; }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
  bool held_ = false;
};

}  // namespace zelqa::account::test

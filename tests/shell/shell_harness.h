// Runs a WindowShell's event loop on a thread of its own so that a test can
// drive it from outside, as the blocking pool and the pages do.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/blocking_pool.h"
#include "shell/headless_backend.h"
#include "shell/window_shell.h"
#include "testing/wait_limit.h"

namespace zelqa::testing {

using namespace std::chrono_literals;

// A backend maker for ShellHarness: a headless backend, whose address it
// leaves in `made` so that a test can play the page's side.
inline std::function<base::Result<std::unique_ptr<shell::Backend>>()> headless_backend(
    shell::HeadlessBackend*& made) {
  return [&made]() -> base::Result<std::unique_ptr<shell::Backend>> {
    auto backend = std::make_unique<shell::HeadlessBackend>();
    made = backend.get();
    return std::unique_ptr<shell::Backend>(std::move(backend));
  };
}

class ShellHarness {
 public:
  using MakeBackend = std::function<base::Result<std::unique_ptr<shell::Backend>>()>;
  using Configure = std::function<void(shell::WindowShell&)>;

  // `make_backend` and `configure` run on the loop thread, before the loop.
  ShellHarness(MakeBackend make_backend, Configure configure, shell::ShellConfig config = {}) {
    std::promise<std::string> started;
    auto started_future = started.get_future();
    thread_ = std::thread([this, make_backend = std::move(make_backend), configure = std::move(configure),
                           config = std::move(config), started = std::move(started)]() mutable {
      auto backend = make_backend();
      if (!backend) {
        started.set_value(backend.error().message);
        return;
      }
      auto created = shell::WindowShell::create(std::move(backend).value(), pool_, std::move(config));
      if (!created) {
        started.set_value(created.error().message);
        return;
      }
      shell_ = std::move(created).value();
      configure(*shell_);
      exit_code_ = shell_->run([&started]() -> base::Result<void> {
        started.set_value("");
        return base::ok();
      });
      {
        std::lock_guard lock(mutex_);
        loop_ended_ = true;
      }
      // Windows and views belong to this thread; they go down here.
      shell_.reset();
    });
    if (started_future.wait_for(zelqa::testing::kHangLimit) != std::future_status::ready) {
      error_ = "the event loop did not start";
      return;
    }
    error_ = started_future.get();
  }

  ~ShellHarness() { stop(); }

  // Empty when the loop runs.
  const std::string& error() const { return error_; }
  shell::WindowShell& shell() { return *shell_; }

  // Runs `f` on the window thread and waits for its result.
  template <class F>
  auto on_main(F f) -> decltype(f()) {
    using R = decltype(f());
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    auto future = task->get_future();
    shell_->post_to_main([task] { (*task)(); });
    if (future.wait_for(zelqa::testing::kHangLimit) != std::future_status::ready) {
      ADD_FAILURE() << "the window thread did not run the task in time";
      std::abort();
    }
    return future.get();
  }

  // Polls `condition` on the window thread until it holds or `limit` passes.
  bool wait_until(std::function<bool()> condition, std::chrono::milliseconds limit = zelqa::testing::kHangLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (on_main([&] { return condition(); })) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Ends the loop (if it still runs) and joins its thread; the loop's exit code.
  int stop(int code = 0) {
    if (thread_.joinable()) {
      {
        std::lock_guard lock(mutex_);
        if (!loop_ended_ && shell_) shell_->exit(code);
      }
      thread_.join();
    }
    return exit_code_;
  }

 private:
  std::shared_ptr<shell::BlockingPool> pool_ = std::make_shared<shell::BlockingPool>();
  std::unique_ptr<shell::WindowShell> shell_;
  std::thread thread_;
  std::string error_;
  int exit_code_ = -1;
  std::mutex mutex_;
  bool loop_ended_ = false;  // under mutex_
};

// Thread-safe list of what the test's commands saw.
template <class T>
class Recorder {
 public:
  void add(T value) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(value));
    changed_.notify_all();
  }
  std::vector<T> items() const {
    std::lock_guard lock(mutex_);
    return items_;
  }
  // Waits until at least `count` items are there.
  bool wait_for(std::size_t count, std::chrono::milliseconds limit = zelqa::testing::kHangLimit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return items_.size() >= count; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<T> items_;
};

}  // namespace zelqa::testing

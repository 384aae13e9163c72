// The pool on which every command body runs, so that neither the window thread
// nor the asynchronous runtime ever waits for a disk, a network or a child.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zelqa::shell {

struct BlockingPoolSettings {
  // Threads are started on demand up to this many; further tasks wait in order.
  std::size_t max_threads = 64;
  // A thread that found no task for this long ends.
  std::chrono::milliseconds keep_alive{10000};
};

class BlockingPool {
 public:
  using Task = std::move_only_function<void()>;

  explicit BlockingPool(BlockingPoolSettings settings = {});
  // Shuts the pool down (see `shutdown`).
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues a task; never blocks. A task that throws ends the process: command
  // bodies report failures as values, so an escaped exception is a bug.
  // Once shutdown has begun the task is dropped: destroyed without running,
  // so whatever it owns (a responder owing an answer) gives up on its own.
  void spawn(Task task);

  // Drops the tasks still waiting, without running them, and waits for the
  // running ones to end. Tasks given afterwards, also by those running or by
  // the destructors of those dropped, are dropped too. Later calls only wait.
  // Never from a task of this pool: it would wait for itself.
  void shutdown();
  // The same, waiting at most `limit`; whether every running task ended.
  bool shutdown(std::chrono::milliseconds limit);

  // Threads alive right now (for tests and diagnostics).
  std::size_t thread_count() const;

 private:
  void worker();

  const BlockingPoolSettings settings_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable all_ended_;
  std::deque<Task> queue_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace zelqa::shell

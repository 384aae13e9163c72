#include "shell/blocking_pool.h"

#include "base/result.h"
#include "base/thread_role.h"

namespace zelqa::shell {

BlockingPool::BlockingPool(BlockingPoolSettings settings) : settings_(settings) {
  ZELQA_ASSERT(settings_.max_threads > 0, "a blocking pool needs at least one thread");
}

BlockingPool::~BlockingPool() { shutdown(); }

void BlockingPool::shutdown() { shutdown(std::chrono::milliseconds::max()); }

bool BlockingPool::shutdown(std::chrono::milliseconds limit) {
  std::deque<Task> dropped;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
    wake_.notify_all();
  }
  // Destroyed outside the lock: a closure's destructor may answer its caller
  // or hand the pool another task, which is then dropped in turn.
  while (!dropped.empty()) {
    Task task = std::move(dropped.front());
    dropped.pop_front();
  }
  base::assert_not_window_thread();
  std::unique_lock lock(mutex_);
  const auto ended = [this] { return threads_ == 0; };
  if (limit == std::chrono::milliseconds::max()) {
    all_ended_.wait(lock, ended);
    return true;
  }
  return all_ended_.wait_for(lock, limit, ended);
}

void BlockingPool::spawn(Task task) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      queue_.push_back(std::move(task));
      if (idle_ >= queue_.size()) {
        wake_.notify_one();
        return;
      }
      if (threads_ < settings_.max_threads) {
        ++threads_;
        // Detached: shutdown waits for the count to reach zero instead of
        // joining, so that idle threads can end on their own.
        std::thread([this] { worker(); }).detach();
      }
      return;
    }
  }
  // Shutting down: the task goes unrun, destroyed outside the lock because
  // its destructor may spawn again.
  task = nullptr;
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

void BlockingPool::worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_) break;
    if (queue_.empty()) {
      ++idle_;
      const bool woke = wake_.wait_for(lock, settings_.keep_alive,
                                       [this] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woke) break;
      continue;
    }
    Task task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    task();
    task = nullptr;  // the task's captures go before the lock is taken again
    lock.lock();
  }
  --threads_;
  if (threads_ == 0) all_ended_.notify_all();
}

}  // namespace zelqa::shell

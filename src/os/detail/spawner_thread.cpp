#include "os/detail/spawner_thread.h"

#include <signal.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace zelqa::os::detail {
namespace {

struct Spawner {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::move_only_function<void()>> tasks;

  Spawner() {
    // Asynchronous signals are handled elsewhere; here they stay blocked so
    // that none lands between fork and exec. The child unblocks them itself.
    sigset_t all;
    sigfillset(&all);
    sigset_t old;
    pthread_sigmask(SIG_SETMASK, &all, &old);
    std::thread([this] { loop(); }).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  void loop() {
    for (;;) {
      std::move_only_function<void()> task;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [&] { return !tasks.empty(); });
        task = std::move(tasks.front());
        tasks.pop_front();
      }
      task();
    }
  }
};

Spawner& spawner() {
  // Never destroyed: the thread must outlive every child it forked.
  static Spawner* instance = new Spawner;
  return *instance;
}

}  // namespace

void run_on_spawner_thread(std::move_only_function<void()> task) {
  Spawner& s = spawner();
  std::mutex done_mutex;
  std::condition_variable done_signal;
  bool done = false;
  {
    std::lock_guard lock(s.mutex);
    s.tasks.emplace_back([&] {
      task();
      std::lock_guard done_lock(done_mutex);
      done = true;
      done_signal.notify_one();
    });
  }
  s.wake.notify_one();
  std::unique_lock lock(done_mutex);
  done_signal.wait(lock, [&] { return done; });
}

}  // namespace zelqa::os::detail

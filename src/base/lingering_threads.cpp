#include "base/lingering_threads.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace zelqa::base {

namespace {

// One waiting thread's slot; it lives on that thread's stack and is touched
// by others only under the state's lock while it is listed.
struct Waiter {
  std::condition_variable wake;
  std::move_only_function<void()> task;
};

}  // namespace

struct LingeringThreads::State {
  explicit State(Limits limits) : limits(limits) {}

  const Limits limits;
  std::mutex mutex;
  std::vector<Waiter*> waiting;  // the newest last
  bool stopping = false;
};

void LingeringThreads::thread_main(const std::shared_ptr<State>& state,
                                   std::move_only_function<void()> task) {
  Waiter self;
  for (;;) {
    task();
    task = nullptr;  // what the task held goes before the wait
    std::unique_lock lock(state->mutex);
    if (state->stopping || state->waiting.size() >= state->limits.most_waiting) return;
    state->waiting.push_back(&self);
    self.wake.wait_for(lock, state->limits.linger, [&] { return self.task || state->stopping; });
    if (!self.task) {
      // Timed out or stopped: whoever hands out tasks must not find this
      // slot any more.
      std::erase(state->waiting, &self);
      return;
    }
    task = std::move(self.task);
  }
}

LingeringThreads::LingeringThreads() : LingeringThreads(Limits{}) {}

LingeringThreads::LingeringThreads(Limits limits) : state_(std::make_shared<State>(limits)) {}

LingeringThreads::~LingeringThreads() {
  const std::lock_guard lock(state_->mutex);
  state_->stopping = true;
  for (Waiter* waiter : state_->waiting) waiter->wake.notify_one();
}

bool LingeringThreads::run(std::move_only_function<void()> task) {
  {
    const std::lock_guard lock(state_->mutex);
    if (!state_->waiting.empty()) {
      Waiter* waiter = state_->waiting.back();
      state_->waiting.pop_back();
      waiter->task = std::move(task);
      // Woken under the lock: once it is released the slot may be gone.
      waiter->wake.notify_one();
      return true;
    }
  }
  try {
    std::thread(thread_main, state_, std::move(task)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

std::size_t LingeringThreads::waiting() const {
  const std::lock_guard lock(state_->mutex);
  return state_->waiting.size();
}

}  // namespace zelqa::base

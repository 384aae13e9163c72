#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace zelqa::base {

// Runs each task on a thread of its own, with no limit on how many run at
// once. A thread whose task ended waits a while for the next task before it
// ends, and the newest waiting thread takes the next one: that saves the
// thread's start, and a thread that has just run is placed well by the
// scheduler, while a new one often starts on the processor of the peer that
// woke the caller and then competes with it.
class LingeringThreads {
 public:
  struct Limits {
    // How long a thread waits for the next task.
    std::chrono::milliseconds linger{10000};
    // How many threads may wait at once; more end when their task ends.
    std::size_t most_waiting = 4;
  };

  LingeringThreads();
  explicit LingeringThreads(Limits limits);
  // Wakes the waiting threads, which then end. Running tasks go on; they
  // keep what they need themselves.
  ~LingeringThreads();
  LingeringThreads(const LingeringThreads&) = delete;
  LingeringThreads& operator=(const LingeringThreads&) = delete;

  // False, with the task dropped unrun, when no thread could be started.
  bool run(std::move_only_function<void()> task);

  // Threads now waiting for a task.
  std::size_t waiting() const;

 private:
  struct State;
  // A thread's life: its first task, then each task it is handed while it
  // waits.
  static void thread_main(const std::shared_ptr<State>& state,
                          std::move_only_function<void()> task);

  std::shared_ptr<State> state_;
};

}  // namespace zelqa::base

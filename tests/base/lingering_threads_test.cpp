#include "base/lingering_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "testing/scope_exit.h"
#include "testing/wait_limit.h"

namespace zelqa::base {
namespace {

using namespace std::chrono_literals;

// Polls `done` for at most `limit`.
template <typename Done>
bool eventually(Done done, std::chrono::milliseconds limit = zelqa::testing::kHangLimit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Counts the end of each thread that calls it (sanitizers run threads of
// their own, so the process's thread list cannot tell), and notes when the
// last one ended.
struct ThreadEnds {
  std::atomic<int> count = 0;
  std::atomic<std::chrono::steady_clock::time_point> last{};
};

void count_end_of_this_thread(const std::shared_ptr<ThreadEnds>& ended) {
  struct Notifier {
    std::shared_ptr<ThreadEnds> ended;
    ~Notifier() {
      if (!ended) return;
      ended->last = std::chrono::steady_clock::now();
      ++ended->count;
    }
  };
  thread_local Notifier notifier;
  notifier.ended = ended;
}

// Counts tasks in and holds them until released, with a bounded wait.
class Gate {
 public:
  void enter_and_wait() {
    std::unique_lock lock(mutex_);
    ++inside_;
    changed_.notify_all();
    changed_.wait_for(lock, zelqa::testing::kHangLimit, [&] { return open_; });
  }
  bool wait_for_inside(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, zelqa::testing::kHangLimit, [&] { return inside_ >= count; });
  }
  void open() {
    const std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int inside_ = 0;
  bool open_ = false;
};

TEST(LingeringThreads, TheNextTaskRunsOnTheThreadThatJustFinished) {
  LingeringThreads threads;
  std::atomic<std::thread::id> first{};
  std::atomic<std::thread::id> second{};
  ASSERT_TRUE(threads.run([&] { first = std::this_thread::get_id(); }));
  ASSERT_TRUE(eventually([&] { return threads.waiting() == 1; }));
  ASSERT_TRUE(threads.run([&] { second = std::this_thread::get_id(); }));
  ASSERT_TRUE(eventually([&] { return second.load() != std::thread::id{}; }));
  EXPECT_EQ(first.load(), second.load());
  EXPECT_NE(first.load(), std::this_thread::get_id());
}

TEST(LingeringThreads, TasksRunAtOnceWithoutLimitAndOnlySomeThreadsStayWaiting) {
  LingeringThreads threads({.linger = 10s, .most_waiting = 2});
  Gate gate;
  // The tasks are let go however the test ends.
  const zelqa::testing::ScopeExit let_go([&] { gate.open(); });
  std::mutex mutex;
  std::set<std::thread::id> ids;
  constexpr int kTasks = 12;
  for (int i = 0; i < kTasks; ++i) {
    ASSERT_TRUE(threads.run([&] {
      {
        const std::lock_guard lock(mutex);
        ids.insert(std::this_thread::get_id());
      }
      gate.enter_and_wait();
    }));
  }
  // Each task waits for all the others: they can only all arrive when each
  // has a thread of its own.
  ASSERT_TRUE(gate.wait_for_inside(kTasks));
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kTasks));
  gate.open();
  ASSERT_TRUE(eventually([&] { return threads.waiting() == 2; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(threads.waiting(), 2u);
}

// The thread waits its whole linger after its task (a lower bound, which a
// busy machine only lengthens), then ends and leaves no slot behind: the
// next task gets a new thread.
TEST(LingeringThreads, AWaitingThreadEndsAfterItsTimeAndANewOneTakesTheNextTask) {
  constexpr auto kLinger = 50ms;
  LingeringThreads threads({.linger = kLinger, .most_waiting = 4});
  const auto ended = std::make_shared<ThreadEnds>();
  std::atomic<std::chrono::steady_clock::time_point> task_done{};
  ASSERT_TRUE(threads.run([ended, &task_done] {
    count_end_of_this_thread(ended);
    task_done = std::chrono::steady_clock::now();
  }));
  ASSERT_TRUE(eventually([&] { return threads.waiting() == 0 && ended->count == 1; }));
  EXPECT_GE(ended->last.load() - task_done.load(), kLinger);
  std::atomic<bool> ran = false;
  ASSERT_TRUE(threads.run([&] { ran = true; }));
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
}

TEST(LingeringThreads, WhatATaskHoldsIsFreedBeforeItsThreadWaits) {
  LingeringThreads threads;
  auto held = std::make_shared<int>(7);
  const std::weak_ptr<int> watch = held;
  ASSERT_TRUE(threads.run([held = std::move(held)] { EXPECT_EQ(*held, 7); }));
  EXPECT_TRUE(eventually([&] { return watch.expired(); }));
  EXPECT_TRUE(eventually([&] { return threads.waiting() == 1; }));
}

TEST(LingeringThreads, EndingWakesTheWaitingThreadsAndLeavesRunningTasksToFinish) {
  const auto ended = std::make_shared<ThreadEnds>();
  Gate gate;
  // The task is let go however the test ends.
  const zelqa::testing::ScopeExit let_go([&] { gate.open(); });
  std::atomic<bool> finished = false;
  {
    LingeringThreads threads({.linger = 60s, .most_waiting = 4});
    ASSERT_TRUE(threads.run([&, ended] {
      count_end_of_this_thread(ended);
      gate.enter_and_wait();
      finished = true;
    }));
    ASSERT_TRUE(gate.wait_for_inside(1));
    // A second thread, which then waits.
    ASSERT_TRUE(threads.run([ended] { count_end_of_this_thread(ended); }));
    ASSERT_TRUE(eventually([&] { return threads.waiting() == 1; }));
    EXPECT_EQ(ended->count, 0);
  }
  // The waiting thread ends at once, not after its minute; the running task
  // finishes after its owner is gone, and its thread then ends too.
  EXPECT_TRUE(eventually([&] { return ended->count == 1; }));
  EXPECT_FALSE(finished);
  gate.open();
  EXPECT_TRUE(eventually([&] { return finished && ended->count == 2; }));
}

}  // namespace
}  // namespace zelqa::base

#include "shell/blocking_pool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <utility>

#include "shell/bridge_protocol.h"
#include "shell/responder.h"
#include "shell_harness.h"
#include "testing/wait_limit.h"

namespace zelqa::shell {
namespace {

using namespace std::chrono_literals;

struct Counts {
  std::atomic<int> ran{0};
  std::atomic<int> destroyed{0};
};

// A task that counts its runs and the destruction of its closure (moved-from
// copies do not count); `on_destroy` runs when the closure goes.
class Probe {
 public:
  explicit Probe(Counts& counts, std::function<void()> on_destroy = {})
      : counts_(&counts), on_destroy_(std::move(on_destroy)) {}
  Probe(Probe&& other) noexcept
      : counts_(std::exchange(other.counts_, nullptr)), on_destroy_(std::move(other.on_destroy_)) {}
  Probe& operator=(Probe&&) = delete;
  ~Probe() {
    if (counts_ == nullptr) return;
    ++counts_->destroyed;
    if (on_destroy_) on_destroy_();
  }
  void operator()() { ++counts_->ran; }

 private:
  Counts* counts_;
  std::function<void()> on_destroy_;
};

class RecordingSink : public BridgeSink {
 public:
  void deliver(const std::string&, nlohmann::ordered_json message) override { messages.add(std::move(message)); }
  testing::Recorder<nlohmann::ordered_json> messages;
};

// Shutting the pool down, by `shutdown` or by its destructor, drops the tasks
// still queued without running them (their closures are destroyed, so a
// responder inside answers), and every task given during shutdown — by a
// running task, by a dropped task's destructor, or by a task that would have
// spawned when run — is dropped as well instead of ending the program.
TEST(BlockingPool, ShutdownDropsQueuedAndLateTasks) {
  for (const bool by_destructor : {false, true}) {
    SCOPED_TRACE(by_destructor ? "destructor" : "shutdown()");
    auto pool = std::make_unique<BlockingPool>(BlockingPoolSettings{.max_threads = 1});
    BlockingPool& p = *pool;
    Counts queued, late;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> start;
    auto started = start.get_future();

    // Occupies the only thread until released, then spawns while the pool stops.
    p.spawn([&p, &late, &start, released] {
      start.set_value();
      released.wait();
      p.spawn(Probe(late));
    });
    ASSERT_EQ(started.wait_for(zelqa::testing::kHangLimit), std::future_status::ready);
    p.spawn(Probe(queued));
    p.spawn([&p, &late, probe = Probe(queued, [&p, &late] { p.spawn(Probe(late)); })]() mutable {
      probe();
      p.spawn(Probe(late));
    });
    auto sink = std::make_shared<RecordingSink>();
    p.spawn([responder = Responder("ui", 7, sink)]() mutable { std::move(responder).resolve("ran"); });

    std::thread stopper([&] {
      if (by_destructor) {
        pool.reset();
      } else {
        p.shutdown();
      }
    });
    // The queued tasks go in order while the running one still holds the
    // thread; the responder's answer marks the last of them.
    const bool dropped = sink->messages.wait_for(1, zelqa::testing::kHangLimit);
    EXPECT_EQ(queued.destroyed.load(), 2);
    EXPECT_EQ(late.destroyed.load(), 1);
    release.set_value();
    stopper.join();
    ASSERT_TRUE(dropped);

    EXPECT_EQ(queued.ran.load(), 0);
    EXPECT_EQ(late.ran.load(), 0);
    EXPECT_EQ(late.destroyed.load(), 2);
    EXPECT_EQ(sink->messages.items()[0], answer_message(7, false, kUnansweredText));

    if (!by_destructor) {
      EXPECT_EQ(p.thread_count(), 0u);
      // After shutdown a task is dropped at once, inside the call.
      p.spawn(Probe(late));
      EXPECT_EQ(late.destroyed.load(), 3);
      EXPECT_EQ(late.ran.load(), 0);
      p.shutdown();
    }
  }
}

// Before shutdown every task runs, also when more wait than there are
// threads, and idle threads end on their own after the keep-alive.
TEST(BlockingPool, RunsEveryTaskAndLetsIdleThreadsGo) {
  BlockingPool pool({.max_threads = 2, .keep_alive = 20ms});
  std::atomic<int> ran = 0;
  std::promise<void> all;
  auto all_ran = all.get_future();
  for (int i = 0; i < 20; ++i) {
    pool.spawn([&] {
      if (++ran == 20) all.set_value();
    });
  }
  ASSERT_EQ(all_ran.wait_for(zelqa::testing::kHangLimit), std::future_status::ready);
  const auto deadline = std::chrono::steady_clock::now() + zelqa::testing::kHangLimit;
  while (pool.thread_count() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(pool.thread_count(), 0u);
}

// A shutdown with a limit gives up on a task that runs past it, says so, and
// a later shutdown still waits for that task to end.
TEST(BlockingPool, LimitedShutdownTellsWhetherTheRunningTasksEnded) {
  BlockingPool pool;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  auto running = started.get_future();
  std::atomic<bool> ended = false;
  pool.spawn([&, released] {
    started.set_value();
    released.wait();
    ended = true;
  });
  ASSERT_EQ(running.wait_for(zelqa::testing::kHangLimit), std::future_status::ready);
  EXPECT_FALSE(pool.shutdown(50ms));
  EXPECT_FALSE(ended);
  release.set_value();
  EXPECT_TRUE(pool.shutdown(zelqa::testing::kHangLimit));
  EXPECT_TRUE(ended);
  EXPECT_EQ(pool.thread_count(), 0u);
}

}  // namespace
}  // namespace zelqa::shell

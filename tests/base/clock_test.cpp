#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "testing/scope_exit.h"
#include "testing/wait_limit.h"

namespace zelqa::base {
namespace {

using namespace std::chrono_literals;

// The manual clock stands still until advanced; both times then move together,
// and the wall time alone can jump.
TEST(ManualClock, MovesOnlyWhenTold) {
  ManualClock clock(Clock::WallTime(std::chrono::milliseconds(1704067200123)));
  const auto mono = clock.monotonic_now();
  EXPECT_EQ(clock.unix_seconds(), 1704067200);
  EXPECT_EQ(clock.unix_ms(), 1704067200123);
  clock.advance(1500ms);
  EXPECT_EQ(clock.unix_ms(), 1704067201623);
  EXPECT_EQ(clock.monotonic_now() - mono, 1500ms);
  clock.set_wall(Clock::WallTime(std::chrono::seconds(-2)) + 250ms);
  EXPECT_EQ(clock.unix_seconds(), -2);  // whole seconds round towards the past
  EXPECT_EQ(clock.unix_ms(), -1750);
  EXPECT_EQ(clock.monotonic_now() - mono, 1500ms);
}

// A sleeper wakes only once the clock has been advanced past its deadline, not before.
TEST(ManualClock, SleeperWakesAtDeadline) {
  ManualClock clock;
  auto slept = std::async(std::launch::async, [&] { return clock.sleep_for(10s); });
  const zelqa::testing::ScopeExit wake([&] { clock.advance(10s); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(9s);
  EXPECT_EQ(slept.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(clock.sleepers(), 1u);
  clock.advance(1s);
  ASSERT_EQ(slept.wait_for(zelqa::testing::kHangLimit), std::future_status::ready);
  EXPECT_TRUE(slept.get());
  EXPECT_EQ(clock.sleepers(), 0u);
}

// A stop request ends a manual sleep early and reports that the time did not pass.
TEST(ManualClock, StopEndsSleep) {
  ManualClock clock;
  std::stop_source stop;
  auto slept = std::async(std::launch::async, [&] {
    return clock.sleep_for(Clock::Duration::max(), stop.get_token());
  });
  const zelqa::testing::ScopeExit wake([&] { stop.request_stop(); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  stop.request_stop();
  ASSERT_EQ(slept.wait_for(zelqa::testing::kHangLimit), std::future_status::ready);
  EXPECT_FALSE(slept.get());
  // A sleep of nothing returns at once.
  EXPECT_TRUE(clock.sleep_for(0s));
}

// The system clock's sleep waits the duration, and a stop request cuts a long one short.
TEST(SystemClock, SleepsAndStops) {
  Clock& clock = SystemClock::instance();
  const auto start = clock.monotonic_now();
  EXPECT_TRUE(clock.sleep_for(20ms));
  EXPECT_GE(clock.monotonic_now() - start, 20ms);

  std::stop_source stop;
  std::atomic<bool> result{true};
  std::jthread sleeper([&] { result = clock.sleep_for(Clock::Duration::max(), stop.get_token()); });
  stop.request_stop();
  sleeper.join();
  EXPECT_FALSE(result);
  // Its wall time is the system's.
  const auto system_now = std::chrono::system_clock::now();
  EXPECT_LT(std::chrono::abs(clock.wall_now() - system_now), 5s);
}

}  // namespace
}  // namespace zelqa::base

// When the recovery thread runs, on a clock of the test's that moves only
// when the schedule waits: wake-ups by message and by the wake file, the
// 550 ms pause, the first follow-up and the retry delays.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "agent/recovery/recovery_wake.h"
#include "recovery_fixture.h"
#include "testing/matchers.h"
#include "testing/wait_limit.h"

namespace zelqa::agent::recovery {
namespace {

using namespace std::chrono_literals;

// Time passes only by waiting; every sleep returns at once, its time passed.
class SteppingClock final : public base::Clock {
 public:
  WallTime wall_now() const override { return WallTime(std::chrono::seconds(1704067200)) + (now_ - MonotonicTime()); }
  MonotonicTime monotonic_now() const override { return now_; }
  bool sleep_for(Duration duration, std::stop_token) override {
    now_ += duration;
    return true;
  }
  void advance(Duration duration) { now_ += duration; }
  double seconds() const { return std::chrono::duration<double>(now_ - MonotonicTime()).count(); }
  std::chrono::milliseconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now_ - MonotonicTime());
  }

 private:
  MonotonicTime now_{};
};

enum class Event { message, write_file, remove_file };

class RecoveryWakeTest : public ::testing::Test, public testing::RecoveryFixture {
 protected:
  // Runs the schedule until `limit` seconds have passed; answers the times of
  // the runs, in seconds. `outcome` answers each run by its index.
  std::vector<double> schedule(std::vector<std::pair<std::chrono::milliseconds, Event>> events,
                               std::chrono::milliseconds limit,
                               std::function<base::Result<RecoveryOutcome>(std::size_t)> outcome) {
    auto clock = std::make_shared<SteppingClock>();
    std::vector<double> runs;
    RecoveryWakeHooks hooks;
    hooks.clock = clock;
    hooks.wake_file = [this] { return std::optional(wake_file()); };
    hooks.drain = [] {};
    hooks.run = [&] {
      runs.push_back(clock->seconds());
      return outcome(runs.size() - 1);
    };
    std::size_t next = 0;
    int waits = 0;
    hooks.wait = [&](std::chrono::milliseconds timeout) {
      EXPECT_LT(++waits, 100000);
      if (clock->elapsed() >= limit || waits >= 100000) return WakeWait::closed;
      const auto end = clock->elapsed() + timeout;
      while (next < events.size() && events[next].first <= end) {
        const auto [at, event] = events[next++];
        clock->advance(at - clock->elapsed());
        if (event == Event::message) return WakeWait::message;
        if (event == Event::write_file) {
          std::ofstream(wake_file()) << at.count();
          std::filesystem::last_write_time(wake_file(), std::filesystem::file_time_type::clock::now() + at);
        } else {
          std::filesystem::remove(wake_file());
        }
      }
      clock->advance(end - clock->elapsed());
      return WakeWait::timeout;
    };
    recovery_wake_loop(hooks);
    return runs;
  }

  std::filesystem::path wake_file() const { return paths_.dsh_home / kRecoveryWakeFile; }

  static std::vector<double> gaps(const std::vector<double>& runs) {
    std::vector<double> found;
    for (std::size_t i = 1; i < runs.size(); ++i) found.push_back(runs[i] - runs[i - 1]);
    return found;
  }
};

MATCHER_P(TimesNear, expected, "") {
  if (arg.size() != expected.size()) return false;
  for (std::size_t i = 0; i < arg.size(); ++i) {
    if (std::abs(arg[i] - expected[i]) > 0.001) return false;
  }
  return true;
}

const auto nothing_more = [](std::size_t) -> base::Result<RecoveryOutcome> { return RecoveryOutcome::nothing_more; };
const auto retry_later = [](std::size_t) -> base::Result<RecoveryOutcome> { return RecoveryOutcome::retry_later; };

// A wake file that exists at start gives a run 2.55 s later and one follow-up
// 2 s (and the pause) after it, even when nothing was found.
TEST_F(RecoveryWakeTest, WakeFileAtStart) {
  std::ofstream(wake_file()) << "x";
  EXPECT_THAT(schedule({}, 600s, nothing_more), TimesNear(std::vector<double>{2.55, 5.1}));
}

// "Retry later" (or a failed run) repeats after 2, 6, 15, 45, 120 and 300 s,
// then no more until the next wake-up, which starts the delays anew.
TEST_F(RecoveryWakeTest, RetryDelays) {
  const std::vector<double> delays = {2.55, 6.55, 15.55, 45.55, 120.55, 300.55};
  struct Case {
    std::string name;
    std::function<base::Result<RecoveryOutcome>(std::size_t)> outcome;
  };
  const std::vector<Case> cases = {
      {"retry later", retry_later},
      {"failed run", [](std::size_t) -> base::Result<RecoveryOutcome> { return base::fail("rpc failed"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto runs = schedule({{500ms, Event::message}, {1000s, Event::message}}, 1500s, c.outcome);
    ASSERT_EQ(runs.size(), 14u);
    EXPECT_NEAR(runs[0], 1.05, 0.001);
    EXPECT_THAT(gaps(std::vector<double>(runs.begin(), runs.begin() + 7)), TimesNear(delays));
    EXPECT_NEAR(runs[7], 1000.55, 0.001);
    EXPECT_THAT(gaps(std::vector<double>(runs.begin() + 7, runs.end())), TimesNear(delays));
  }
}

// A wake-up while follow-ups are due starts a new sequence at the first delay.
TEST_F(RecoveryWakeTest, WakeUpRestartsTheDelays) {
  const auto runs = schedule({{0s, Event::message}, {20s, Event::message}}, 60s, retry_later);
  EXPECT_THAT(runs, TimesNear(std::vector<double>{0.55, 3.1, 9.65, 20.55, 23.1, 29.65, 45.2}));
}

// The wake file's appearance, change and disappearance each wake the thread
// at the next look (every 2 s); a file that stays as it was does not.
TEST_F(RecoveryWakeTest, WakeFileChanges) {
  const auto runs = schedule({{9s, Event::write_file}, {31s, Event::write_file}, {51s, Event::remove_file}}, 80s,
                             nothing_more);
  EXPECT_THAT(runs, TimesNear(std::vector<double>{10.55, 13.1, 31.65, 34.2, 52.75, 55.3}));
}

// Without an agent address a wake-up gives "nothing more to do" and exactly
// one follow-up.
TEST_F(RecoveryWakeTest, NoAgentAddress) {
  url_.clear();
  const auto services = this->services();
  std::vector<base::Result<RecoveryOutcome>> outcomes;
  const auto runs = schedule({{1s, Event::message}}, 600s, [&](std::size_t) {
    outcomes.push_back(run_recovery(services));
    return outcomes.back();
  });
  EXPECT_THAT(runs, TimesNear(std::vector<double>{1.55, 4.1}));
  for (const auto& outcome : outcomes) EXPECT_THAT(outcome, zelqa::testing::HoldsValue(RecoveryOutcome::nothing_more));
  EXPECT_TRUE(requests_.empty());
}

// The thread over a real channel ends when the channel closes, also from the
// middle of its wait; a closed channel takes no more messages.
TEST_F(RecoveryWakeTest, ClosedChannelEndsTheThread) {
  auto [sender, receiver] = recovery::make_wake_channel();
  auto services = this->services();
  services.clock = std::shared_ptr<base::Clock>(&base::SystemClock::instance(), [](base::Clock*) {});
  std::thread thread(recovery_wake_thread, receiver, services);
  auto ended = std::async(std::launch::async, [&] { thread.join(); });
  EXPECT_EQ(ended.wait_for(300ms), std::future_status::timeout);
  sender.channel->close();
  EXPECT_EQ(ended.wait_for(zelqa::testing::kHangLimit), std::future_status::ready);
  EXPECT_FALSE(sender.channel->try_send());
  EXPECT_FALSE(receiver.channel->receive_for(0ms));
  if (ended.wait_for(0s) != std::future_status::ready) std::abort();  // never leave the thread behind
}

}  // namespace
}  // namespace zelqa::agent::recovery

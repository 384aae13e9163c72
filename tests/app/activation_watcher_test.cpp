#include "app/activation_watcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/atomic_file.h"
#include "base/clock.h"
#include "testing/temp_dir.h"
#include "testing/wait_limit.h"

namespace zelqa::app {
namespace {

// A clock whose sleeps end only when the test lets the watcher take one more
// round (or on a stop), so that the test knows exactly which reads the
// watcher has made, however slow the machine. A sleep that only a hang would
// leave ends after the hang bound and is noted.
class SteppedClock final : public base::Clock {
 public:
  WallTime wall_now() const override { return {}; }
  MonotonicTime monotonic_now() const override { return {}; }

  bool sleep_for(Duration, std::stop_token stop) override {
    std::unique_lock lock(mutex_);
    const int round = ++sleeps_;
    changed_.notify_all();
    if (!changed_.wait_for(lock, stop, zelqa::testing::kHangLimit,
                           [&] { return rounds_ >= round; })) {
      if (!stop.stop_requested()) hung_ = true;
      return false;
    }
    return true;
  }

  // Waits until the watcher sleeps for the `n`th time: its first read and
  // the n-1 rounds after it are done. False only when it never does.
  bool wait_for_sleep(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, zelqa::testing::kHangLimit, [&] { return sleeps_ >= n; });
  }

  // Ends the current sleep: the watcher reads the file once more.
  void step() {
    std::lock_guard lock(mutex_);
    ++rounds_;
    changed_.notify_all();
  }

  bool hung() const {
    std::lock_guard lock(mutex_);
    return hung_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  int sleeps_ = 0;
  int rounds_ = 0;
  bool hung_ = false;
};

// Runs the watcher on a file and counts its activations.
class ActivationWatcherTest : public ::testing::Test {
 protected:
  void start() {
    watcher_ = std::jthread([this](std::stop_token stop) {
      activation_watcher(
          file_,
          [this] {
            std::lock_guard lock(mutex_);
            ++count_;
          },
          {.clock = clock_}, std::move(stop));
    });
  }

  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

  // One more read of the file by the watcher; true once it is done.
  bool look() {
    clock_->step();
    return clock_->wait_for_sleep(++rounds_ + 1);
  }

  // Whole, as a later start writes it: a truncating write would show the
  // watcher an empty file in between, which is a change of its own.
  void write(const std::string& text) {
    ASSERT_TRUE(base::write_file_atomically(file_, text).has_value());
  }

  testing::TempDir dir_;
  std::filesystem::path file_ = dir_ / ".desktop-activate";
  std::shared_ptr<SteppedClock> clock_ = std::make_shared<SteppedClock>();
  int rounds_ = 0;
  std::mutex mutex_;
  int count_ = 0;
  std::jthread watcher_;
};

// A new token activates once; the same content written again does not.
TEST_F(ActivationWatcherTest, ActivatesOncePerChangeOfContent) {
  write("token-1");
  start();
  ASSERT_TRUE(clock_->wait_for_sleep(1));  // the first read
  ASSERT_TRUE(look());
  EXPECT_EQ(count(), 0) << "the content found at start is not a change";

  write("token-2");
  ASSERT_TRUE(look());
  EXPECT_EQ(count(), 1);
  write("token-2");
  ASSERT_TRUE(look());
  EXPECT_EQ(count(), 1);

  write("token-3");
  ASSERT_TRUE(look());
  EXPECT_EQ(count(), 2);
}

// Deleting or emptying the file counts as a change; so does a file that
// appears where there was none.
TEST_F(ActivationWatcherTest, DeletingEmptyingAndCreatingAreChanges) {
  start();
  ASSERT_TRUE(clock_->wait_for_sleep(1));  // the first read, of the missing file
  write("token-1");
  ASSERT_TRUE(look());
  EXPECT_EQ(count(), 1);
  std::filesystem::remove(file_);
  ASSERT_TRUE(look());
  EXPECT_EQ(count(), 2);
  write("token-2");
  ASSERT_TRUE(look());
  EXPECT_EQ(count(), 3);
  write("");
  ASSERT_TRUE(look());
  EXPECT_EQ(count(), 4);
}

// A stop request ends the watcher's wait at once: the clock never lets it
// take another round, so only the stop can end it.
TEST_F(ActivationWatcherTest, StopsWhenAsked) {
  start();
  ASSERT_TRUE(clock_->wait_for_sleep(1));
  watcher_.request_stop();
  watcher_.join();
  EXPECT_FALSE(clock_->hung()) << "the watcher slept on after the stop";
  EXPECT_EQ(count(), 0);
}

}  // namespace
}  // namespace zelqa::app

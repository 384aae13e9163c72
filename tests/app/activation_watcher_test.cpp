#include "app/activation_watcher.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "testing/temp_dir.h"
#include "testing/wait_limit.h"

namespace zelqa::app {
namespace {

using namespace std::chrono_literals;

constexpr auto kInterval = 20ms;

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
            changed_.notify_all();
          },
          {.interval = kInterval}, std::move(stop));
    });
  }

  // Waits until the count reaches `n`; false only when it never does.
  bool wait_for_count(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, zelqa::testing::kHangLimit, [&] { return count_ >= n; });
  }

  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

  // Long enough for several reads of the file.
  static void let_it_look() { std::this_thread::sleep_for(kInterval * 8); }

  // Whole, as a later start writes it: a truncating write would show the
  // watcher an empty file in between, which is a change of its own.
  void write(const std::string& text) { ASSERT_TRUE(base::write_file_atomically(file_, text).has_value()); }

  testing::TempDir dir_;
  std::filesystem::path file_ = dir_ / ".desktop-activate";
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
  std::jthread watcher_;
};

// A new token activates once; the same content written again does not.
TEST_F(ActivationWatcherTest, ActivatesOncePerChangeOfContent) {
  write("token-1");
  start();
  let_it_look();
  EXPECT_EQ(count(), 0) << "the content found at start is not a change";

  write("token-2");
  ASSERT_TRUE(wait_for_count(1));
  write("token-2");
  let_it_look();
  EXPECT_EQ(count(), 1);

  write("token-3");
  EXPECT_TRUE(wait_for_count(2));
}

// Deleting or emptying the file counts as a change; so does a file that
// appears where there was none.
TEST_F(ActivationWatcherTest, DeletingEmptyingAndCreatingAreChanges) {
  start();
  let_it_look();  // the watcher has read the missing file
  write("token-1");
  ASSERT_TRUE(wait_for_count(1));
  std::filesystem::remove(file_);
  ASSERT_TRUE(wait_for_count(2));
  write("token-2");
  ASSERT_TRUE(wait_for_count(3));
  write("");
  EXPECT_TRUE(wait_for_count(4));
}

// A stop request ends the watcher within about one interval.
TEST_F(ActivationWatcherTest, StopsWhenAsked) {
  start();
  const auto asked = std::chrono::steady_clock::now();
  watcher_.request_stop();
  watcher_.join();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
}

}  // namespace
}  // namespace zelqa::app

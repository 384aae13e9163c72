#include "base/thread_role.h"

#include <gtest/gtest.h>

#include <thread>

namespace zelqa::base {
namespace {

// The mark belongs to the thread that set it and ends with its scope; a
// blocking call on the marked thread ends the process, naming the caller's
// place and the reason, and passes on any other thread.
TEST(ThreadRoleDeathTest, BlockingCallOnTheWindowThreadAborts) {
  EXPECT_FALSE(is_window_thread());
  assert_not_window_thread();
  {
    WindowThreadScope window;
    EXPECT_TRUE(is_window_thread());
    bool other_thread_marked = true;
    std::thread([&] {
      other_thread_marked = is_window_thread();
      assert_not_window_thread();
    }).join();
    EXPECT_FALSE(other_thread_marked);
  }
  EXPECT_FALSE(is_window_thread());
  EXPECT_DEATH(
      {
        WindowThreadScope window;
        assert_not_window_thread();
      },
      "thread_role_test.cpp:[0-9]+.*must not run on the window thread");
}

}  // namespace
}  // namespace zelqa::base

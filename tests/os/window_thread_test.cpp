// Every blocking primitive of this module starts by asserting that it does not
// run on the window thread, where a wait would freeze every window.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/thread_role.h"
#include "os/child_channel.h"
#include "os/pipe_io.h"
#include "os/process.h"
#include "os/process_tree.h"

namespace zelqa::os {
namespace {

using namespace std::chrono_literals;

// Each call returns at once off the window thread (the child has ended, the
// pipe is closed or full enough, the channel has no sender), so a missing
// assert shows as a call that returns, never as a hang.
TEST(WindowThreadDeathTest, BlockingCallsAbortOnTheWindowThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::string what;
    std::function<void()> call;
  };
  const std::vector<Case> cases = {
      {"Child::wait",
       [] {
         auto child = base::must(spawn({.argv = {"true"}}), "true starts");
         (void)child.wait();
       }},
      {"Child::wait_for",
       [] {
         auto child = base::must(spawn({.argv = {"true"}}), "true starts");
         (void)child.wait_for(0ms);
       }},
      {"read_some",
       [] {
         auto pipe = base::must(make_pipe(), "a pipe");
         pipe.write_end.reset();
         std::array<char, 8> buffer{};
         (void)read_some(pipe.read_end.get(), buffer);
       }},
      {"write_all",
       [] {
         auto pipe = base::must(make_pipe(), "a pipe");
         (void)write_all(pipe.write_end.get(), "x");
       }},
      {"wait_until_ended", [] { (void)wait_until_ended({}, 0ms); }},
      {"Receiver::recv",
       [] {
         auto [sender, receiver] = make_channel<int>();
         sender.close();
         (void)receiver.recv();
       }},
      {"Receiver::recv_for",
       [] {
         auto [sender, receiver] = make_channel<int>();
         (void)receiver.recv_for(0ms);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.call();  // off the window thread: returns
    EXPECT_DEATH(
        {
          base::WindowThreadScope window;
          c.call();
        },
        "must not run on the window thread");
  }
}

}  // namespace
}  // namespace zelqa::os

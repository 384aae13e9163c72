#include "os/child_reaper.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <string>

#include "os/detail/child_registry.h"
#include "peers/child_behaviour_path.h"
#include "testing/files.h"

extern char** environ;

namespace zelqa::os {
namespace {

using ::zelqa::testing::eventually;
using ::zelqa::testing::kHangLimit;
using ::zelqa::testing::read_text;

// Whether `pid` is a child of this process that has ended and can be reaped.
bool waitable(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// A killed process whose main thread ends first is shown as a zombie before
// it can be waited for; the reaper keeps it in mind and reaps it once its
// last thread has ended, instead of leaving it behind for good.
TEST(ChildReaper, ReapsAKilledProcessWhoseThreadsEndAfterItsMainThread) {
  become_child_subreaper();
  std::array<int, 2> input{};
  std::array<int, 2> output{};
  ASSERT_EQ(::pipe(input.data()), 0);
  ASSERT_EQ(::pipe(output.data()), 0);
  // Started past `spawn`, so no `Child` owns it and no spawned group holds it:
  // only its being killed makes it the reaper's.
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  ::posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  ::posix_spawn_file_actions_addclose(&actions, input[1]);
  ::posix_spawn_file_actions_addclose(&actions, output[0]);
  const std::string program = ::zelqa::testing::child_behaviour_path();
  std::array<char*, 3> argv{const_cast<char*>(program.c_str()), const_cast<char*>("leader-leaves"),
                            nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  ::close(output[1]);
  char ready[6] = {};
  ASSERT_EQ(::read(output[0], ready, sizeof ready), 6);
  ::close(output[0]);

  const std::string stat_path = "/proc/" + std::to_string(pid) + "/stat";
  ASSERT_TRUE(eventually([&] { return read_text(stat_path).find(") Z ") != std::string::npos; },
                         kHangLimit));
  ASSERT_FALSE(waitable(pid));
  const pid_t killed[] = {pid};
  detail::note_killed(killed);
  reap_orphans_now();

  ::close(input[1]);  // its last thread ends
  // The reaper's own pass may take it first.
  ASSERT_TRUE(
      eventually([&] { return waitable(pid) || read_text(stat_path).empty(); }, kHangLimit));
  reap_orphans_now();
  EXPECT_FALSE(waitable(pid));
  EXPECT_TRUE(read_text(stat_path).empty()) << read_text(stat_path);
}

}  // namespace
}  // namespace zelqa::os

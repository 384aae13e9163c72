#include "os/kill_on_close_job.h"

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "os/child_reaper.h"
#include "os/pipe_io.h"
#include "os/process_tree.h"
#include "peers/child_behaviour_path.h"
#include "testing/matchers.h"

namespace zelqa::os {
namespace {

using ::zelqa::testing::child_behaviour_path;
using ::zelqa::testing::FailsWith;
using ::zelqa::testing::HoldsValue;

// A child of child_behaviour that has started a sleeping grandchild.
struct Family {
  Child child;
  pid_t grandchild;
};

Family start_family(bool own_session) {
  SpawnOptions options;
  options.argv = {child_behaviour_path(), "grandchild"};
  if (own_session) options.argv.push_back("setsid");
  options.stdout_mode = StdioMode::piped;
  Child child = must(spawn(options), "the helper starts");
  UniqueFd out = child.take_stdout();
  std::string line;
  char c;
  while (line.find('\n') == std::string::npos) {
    auto n = read_some(out.get(), std::span<char>(&c, 1));
    if (!n || *n == 0) break;
    line.push_back(c);
  }
  return Family{std::move(child), static_cast<pid_t>(std::stoi(line))};
}

std::string stat_text(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  return std::string((std::istreambuf_iterator<char>(stat)), {});
}

bool running(pid_t pid) {
  const std::string text = stat_text(pid);
  return !text.empty() && text.find(") Z ") == std::string::npos;
}

// Waits (at most 5 s) until the process no longer exists; with `or_zombie` an
// unreaped zombie counts as gone.
bool wait_gone(pid_t pid, bool or_zombie) {
  for (int i = 0; i < 200; ++i) {
    const std::string text = stat_text(pid);
    if (text.empty()) return true;
    if (or_zombie && text.find(") Z ") != std::string::npos) return true;
    ::usleep(25000);
  }
  return false;
}

// Closing the job (explicitly or by letting it go) kills the child and its
// grandchild, also when the grandchild moved to a session and group of its
// own, and returns once they have ended.
TEST(KillOnCloseJobTest, ClosingKillsChildAndGrandchild) {
  struct Case {
    const char* name;
    bool own_session;
    bool by_destructor;
  };
  for (const Case& c : {Case{"same group, close()", false, false},
                        Case{"own session, close()", true, false},
                        Case{"own session, destructor", true, true}}) {
    SCOPED_TRACE(c.name);
    Family family = start_family(c.own_session);
    if (c.own_session) {
      EXPECT_NE(::getpgid(family.grandchild), family.child.pid());
    }
    {
      auto job = assign_kill_on_close_job(family.child);
      ASSERT_TRUE(job) << job.error().message;
      ASSERT_TRUE(job->is_open());
      EXPECT_TRUE(running(family.grandchild));
      if (!c.by_destructor) {
        job->close();
        EXPECT_FALSE(job->is_open());
      }
    }
    // Ended when the close returns, not only signalled: a successor started
    // next must not meet them.
    EXPECT_FALSE(running(family.child.pid()));
    EXPECT_FALSE(running(family.grandchild));
    EXPECT_THAT(family.child.wait(), HoldsValue(ExitStatus{-1, SIGKILL}));
    // The grandchild came back to this process (a subreaper) and was reaped.
    reap_orphans_now();
    EXPECT_TRUE(wait_gone(family.grandchild, false)) << stat_text(family.grandchild);
  }
}

// A moved-from job kills nothing; the job it moved into still does.
TEST(KillOnCloseJobTest, MovedFromJobKillsNothing) {
  Family family = start_family(false);
  auto job = assign_kill_on_close_job(family.child);
  ASSERT_TRUE(job);
  std::optional<KillOnCloseJob> moved(std::move(*job));
  job->close();
  EXPECT_THAT(family.child.try_wait(), HoldsValue(std::optional<ExitStatus>()));
  EXPECT_TRUE(running(family.grandchild));
  moved.reset();
  EXPECT_THAT(family.child.wait(), HoldsValue(ExitStatus{-1, SIGKILL}));
  EXPECT_TRUE(wait_gone(family.grandchild, true));
}

// A child that was already reaped cannot be put in a job.
TEST(KillOnCloseJobTest, AssigningAReapedChildFails) {
  SpawnOptions options;
  options.argv = {child_behaviour_path(), "exit", "0"};
  Child child = must(spawn(options), "the helper starts");
  ASSERT_TRUE(child.wait());
  EXPECT_THAT(assign_kill_on_close_job(child), FailsWith(::testing::HasSubstr("(os error 3)")));
}

// The tree kill ends a process and its descendants, including one that left
// for a session of its own; a missing process is an error.
TEST(ProcessTreeTest, KillsProcessAndDescendants) {
  Family family = start_family(true);
  EXPECT_TRUE(kill_process_tree(family.child.pid()));
  EXPECT_THAT(family.child.wait(), HoldsValue(ExitStatus{-1, SIGKILL}));
  EXPECT_TRUE(wait_gone(family.grandchild, true));

  const pid_t reaped = family.child.pid();
  EXPECT_THAT(kill_process_tree(reaped), FailsWith("No such process (os error 3)"));
}

}  // namespace
}  // namespace zelqa::os

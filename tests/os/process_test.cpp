#include "os/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "os/environment.h"
#include "os/pipe_io.h"
#include "peers/child_behaviour_path.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace zelqa::os {
namespace {

using ::testing::HasSubstr;
using ::zelqa::testing::child_behaviour_path;
using ::zelqa::testing::FailsWith;
using ::zelqa::testing::HoldsValue;

// Reads a pipe to its end.
std::string read_all(UniqueFd fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    auto n = read_some(fd.get(), buffer);
    if (!n || *n == 0) return text;
    text.append(buffer, *n);
  }
}

SpawnOptions behaviour(std::vector<std::string> args) {
  SpawnOptions options;
  options.argv = {child_behaviour_path()};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.stdout_mode = StdioMode::piped;
  return options;
}

bool process_exists(pid_t pid) {
  return std::filesystem::exists("/proc/" + std::to_string(pid));
}

// Bytes written to a piped stdin come back on a piped stdout, and closing
// stdin lets the child finish.
TEST(ProcessTest, PipesCarryStdinAndStdout) {
  SpawnOptions options = behaviour({"echo"});
  options.stdin_mode = StdioMode::piped;
  auto child = spawn(options);
  ASSERT_TRUE(child) << child.error().message;
  {
    UniqueFd in = child->take_stdin();
    ASSERT_TRUE(write_all(in.get(), "hello\nworld"));
  }
  EXPECT_EQ(read_all(child->take_stdout()), "hello\nworld");
  EXPECT_THAT(child->wait(), HoldsValue(ExitStatus{0, 0}));
}

// The child's environment is this process's (as changed through set_env)
// with the overrides set or removed on top.
TEST(ProcessTest, EnvironmentIsSnapshotPlusOverrides) {
  set_env("ZELQA_PROCESS_TEST_INHERITED", "from parent");
  set_env("ZELQA_PROCESS_TEST_REMOVED", "should not reach the child");
  struct Case {
    std::string name;
    std::map<std::string, std::optional<std::string>, std::less<>> env;
    std::string expected;
  };
  const Case cases[] = {
      {"ZELQA_PROCESS_TEST_INHERITED", {}, "from parent"},
      {"ZELQA_PROCESS_TEST_SET", {{"ZELQA_PROCESS_TEST_SET", "set=with equals"}}, "set=with equals"},
      {"ZELQA_PROCESS_TEST_INHERITED", {{"ZELQA_PROCESS_TEST_INHERITED", "overridden"}}, "overridden"},
      {"ZELQA_PROCESS_TEST_REMOVED", {{"ZELQA_PROCESS_TEST_REMOVED", std::nullopt}}, "<unset>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " -> " + c.expected);
    SpawnOptions options = behaviour({"env", c.name});
    options.env = c.env;
    auto child = spawn(options);
    ASSERT_TRUE(child) << child.error().message;
    EXPECT_EQ(read_all(child->take_stdout()), c.expected);
    EXPECT_THAT(child->wait(), HoldsValue(ExitStatus{0, 0}));
  }
  unset_env("ZELQA_PROCESS_TEST_INHERITED");
  unset_env("ZELQA_PROCESS_TEST_REMOVED");
}

// The child runs in the working folder it was given.
TEST(ProcessTest, RunsInTheGivenWorkingFolder) {
  testing::TempDir dir;
  SpawnOptions options = behaviour({"cwd"});
  options.working_dir = dir.path();
  auto child = spawn(options);
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_EQ(std::filesystem::path(read_all(child->take_stdout())),
            std::filesystem::canonical(dir.path()));
  EXPECT_TRUE(child->wait());
}

// A program that cannot start, or a working folder that does not exist, is a
// spawn error with the system's text, and nothing is left running.
TEST(ProcessTest, StartFailuresAreErrors) {
  SpawnOptions missing_program;
  missing_program.argv = {"/nonexistent/zelqa-no-such-program"};
  EXPECT_THAT(spawn(missing_program), FailsWith(HasSubstr("(os error 2)")));

  SpawnOptions missing_on_path;
  missing_on_path.argv = {"zelqa-no-such-program-on-path"};
  EXPECT_THAT(spawn(missing_on_path), FailsWith(HasSubstr("(os error 2)")));

  SpawnOptions missing_folder = behaviour({"silent"});
  missing_folder.working_dir = "/nonexistent/zelqa-folder";
  EXPECT_THAT(spawn(missing_folder), FailsWith("No such file or directory (os error 2)"));

  SpawnOptions empty;
  EXPECT_FALSE(spawn(empty));
}

// A program name without a slash is found on the child's PATH.
TEST(ProcessTest, FindsProgramsOnPath) {
  SpawnOptions options;
  options.argv = {"child_behaviour", "exit", "0"};
  options.env = {{"PATH", "/nonexistent:" + std::filesystem::path(child_behaviour_path()).parent_path().string()}};
  auto child = spawn(options);
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_THAT(child->wait(), HoldsValue(ExitStatus{0, 0}));
}

// Exit codes and ending signals are reported apart.
TEST(ProcessTest, ReportsExitCodeAndSignal) {
  auto exits = spawn(behaviour({"exit", "7"}));
  ASSERT_TRUE(exits);
  EXPECT_THAT(exits->wait(), HoldsValue(ExitStatus{7, 0}));
  auto dies = spawn(behaviour({"die"}));
  ASSERT_TRUE(dies);
  EXPECT_THAT(dies->wait(), HoldsValue(ExitStatus{-1, SIGKILL}));
  // A second wait gives the same status rather than an error.
  EXPECT_THAT(dies->wait(), HoldsValue(ExitStatus{-1, SIGKILL}));
}

// A descriptor this process opened without close-on-exec does not leak into
// the child: the child must not keep a pipe's write end open.
TEST(ProcessTest, ChildInheritsNoOtherDescriptors) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // deliberately without O_CLOEXEC
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  SpawnOptions options = behaviour({"sleep", "5"});
  options.stdout_mode = StdioMode::null;
  auto child = spawn(options);
  ASSERT_TRUE(child) << child.error().message;
  write_end.reset();
  pollfd entry{read_end.get(), POLLIN, 0};
  // With no writer left, the read end reports the hang-up at once.
  ASSERT_EQ(::poll(&entry, 1, 2000), 1);
  EXPECT_NE(entry.revents & POLLHUP, 0);
  EXPECT_TRUE(child->kill());
  EXPECT_TRUE(child->wait());
}

// wait_for gives up on a running child; a Child that goes away kills and
// reaps its process, leaving not even a zombie.
TEST(ProcessTest, WaitForTimesOutAndDestructionReaps) {
  pid_t pid = 0;
  {
    SpawnOptions options = behaviour({"sleep", "30"});
    options.stdout_mode = StdioMode::null;
    auto child = spawn(options);
    ASSERT_TRUE(child);
    pid = child->pid();
    EXPECT_THAT(child->wait_for(std::chrono::milliseconds(50)), HoldsValue(std::optional<ExitStatus>()));
    EXPECT_TRUE(process_exists(pid));
  }
  EXPECT_FALSE(process_exists(pid));
}

// Each child leads a process group of its own.
TEST(ProcessTest, ChildLeadsItsOwnProcessGroup) {
  SpawnOptions options = behaviour({"sleep", "30"});
  options.stdout_mode = StdioMode::null;
  auto child = spawn(options);
  ASSERT_TRUE(child);
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  EXPECT_NE(::getpgid(child->pid()), ::getpgrp());
}

// A child started through spawn dies when the process that started it ends,
// even abruptly (the parent-death signal).
TEST(ProcessTest, ChildDiesWithItsParent) {
  auto parent = spawn(behaviour({"spawn-and-vanish"}));
  ASSERT_TRUE(parent) << parent.error().message;
  const std::string line = read_all(parent->take_stdout());
  ASSERT_FALSE(line.empty());
  const pid_t orphan = std::stoi(line);
  EXPECT_THAT(parent->wait(), HoldsValue(ExitStatus{0, 0}));
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(orphan) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // Gone, or a zombie waiting to be reaped.
    gone = text.empty() || text.find(") Z ") != std::string::npos;
    if (!gone) ::usleep(25000);
  }
  EXPECT_TRUE(gone) << "pid " << orphan << " outlived its parent";
  if (!gone) ::kill(orphan, SIGKILL);
}

}  // namespace
}  // namespace zelqa::os

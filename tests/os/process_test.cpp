#include "os/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "os/environment.h"
#include "os/pipe_io.h"
#include "peers/child_behaviour_path.h"
#include "testing/matchers.h"
#include "testing/processes.h"
#include "testing/sanitizers.h"
#include "testing/temp_dir.h"
#include "testing/wait_limit.h"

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

// Reads up to the first line feed.
std::string read_line(int fd) {
  std::string line;
  char c;
  while (line.find('\n') == std::string::npos) {
    auto n = read_some(fd, std::span<char>(&c, 1));
    if (!n || *n == 0) break;
    line.push_back(c);
  }
  return line;
}

// Waits until the process has gone or is a zombie waiting to be reaped; kills
// it when only a hang would still be waiting, so no test leaves it behind.
bool ends_soon(pid_t pid) {
  if (zelqa::testing::process_ends_within(pid)) return true;
  ::kill(pid, SIGKILL);
  return false;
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

// With a cleared environment the child receives only the variables given,
// nothing of this process's own.
TEST(ProcessTest, ClearedEnvironmentHoldsOnlyTheGivenVariables) {
  set_env("ZELQA_PROCESS_TEST_INHERITED", "from parent");
  SpawnOptions options;
  options.argv = {"/bin/sh", "-c", "cat /proc/$$/environ"};
  options.stdout_mode = StdioMode::piped;
  options.clear_environment = true;
  options.env = {{"ZELQA_ONLY", "one"}, {"ZELQA_DROPPED", std::nullopt}};
  auto child = spawn(options);
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_EQ(read_all(child->take_stdout()), std::string("ZELQA_ONLY=one\0", 15));
  EXPECT_THAT(child->wait(), HoldsValue(ExitStatus{0, 0}));
  unset_env("ZELQA_PROCESS_TEST_INHERITED");
}

// Output and errors can go straight into files the caller opened.
TEST(ProcessTest, StreamsGoToGivenFiles) {
  testing::TempDir dir;
  UniqueFd out(::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  UniqueFd err(::open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  SpawnOptions options;
  options.argv = {"/bin/sh", "-c", "echo to-out; echo to-err >&2"};
  options.stdout_mode = StdioMode::file;
  options.stderr_mode = StdioMode::file;
  options.stdio_files[1] = out.get();
  options.stdio_files[2] = err.get();
  auto child = spawn(options);
  ASSERT_TRUE(child) << child.error().message;
  EXPECT_THAT(child->wait(), HoldsValue(ExitStatus{0, 0}));
  std::ifstream out_file(dir / "out"), err_file(dir / "err");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(out_file), {}), "to-out\n");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(err_file), {}), "to-err\n");

  SpawnOptions no_file;
  no_file.argv = {"/bin/true"};
  no_file.stdout_mode = StdioMode::file;
  EXPECT_FALSE(spawn(no_file));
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
  EXPECT_TRUE(ends_soon(orphan)) << "pid " << orphan << " outlived its parent";
}

SpawnOptions held(std::vector<std::string> args) {
  SpawnOptions options = behaviour(std::move(args));
  options.end_descendants_with_it = true;
  return options;
}

// Below its holder a program behaves as if started alone: its output, exit
// code or ending signal, a stop request, and a failed start all come through.
TEST(ProcessTest, HeldProgramKeepsItsOutputStatusAndStartErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string output;
    ExitStatus status;
  };
  for (const Case& c : {Case{{"write", "5"}, "xxxxx", {0, 0}},
                        Case{{"exit", "7"}, "", {7, 0}},
                        Case{{"die"}, "", {-1, SIGKILL}}}) {
    SCOPED_TRACE(c.args.front());
    auto child = spawn(held(c.args));
    ASSERT_TRUE(child) << child.error().message;
    EXPECT_EQ(read_all(child->take_stdout()), c.output);
    EXPECT_THAT(child->wait(), HoldsValue(c.status));
  }

  auto stopped = spawn(held({"sleep", "30"}));
  ASSERT_TRUE(stopped) << stopped.error().message;
  ASSERT_EQ(::kill(stopped->pid(), SIGTERM), 0);
  EXPECT_THAT(stopped->wait_for(zelqa::testing::kHangLimit),
              HoldsValue(std::optional<ExitStatus>(ExitStatus{-1, SIGTERM})));

  SpawnOptions missing;
  missing.argv = {"/nonexistent/zelqa-no-such-program"};
  missing.end_descendants_with_it = true;
  EXPECT_THAT(spawn(missing), FailsWith(HasSubstr("(os error 2)")));
}

// What a held program started ends with it, also a grandchild that moved to a
// session of its own; when the program is killed through its `Child`; and
// when the process that started the program is killed, which leaves that
// process no chance to clean up.
TEST(ProcessTest, HeldProgramsDescendantsEndWithItAndWithItsStarter) {
  auto leaving = spawn(held({"grandchild", "setsid", "leave"}));
  ASSERT_TRUE(leaving) << leaving.error().message;
  const pid_t left_behind = std::stoi("0" + read_line(leaving->take_stdout().get()));
  ASSERT_GT(left_behind, 0);
  EXPECT_THAT(leaving->wait(), HoldsValue(ExitStatus{0, 0}));
  EXPECT_TRUE(ends_soon(left_behind)) << "pid " << left_behind << " outlived the program";

  auto killed = spawn(held({"grandchild", "setsid"}));
  ASSERT_TRUE(killed) << killed.error().message;
  const pid_t below_killed = std::stoi("0" + read_line(killed->take_stdout().get()));
  ASSERT_GT(below_killed, 0);
  ASSERT_TRUE(killed->kill());
  EXPECT_THAT(killed->wait(), HoldsValue(ExitStatus{-1, SIGKILL}));
  EXPECT_TRUE(ends_soon(below_killed)) << "pid " << below_killed << " outlived the killed program";

  auto starter = spawn(behaviour({"held-grandchild"}));
  ASSERT_TRUE(starter) << starter.error().message;
  UniqueFd out = starter->take_stdout();
  const pid_t grandchild = std::stoi("0" + read_line(out.get()));
  ASSERT_GT(grandchild, 0);
  ASSERT_TRUE(starter->kill());
  EXPECT_THAT(starter->wait(), HoldsValue(ExitStatus{-1, SIGKILL}));
  EXPECT_TRUE(ends_soon(grandchild)) << "pid " << grandchild << " outlived the killed starter";
}

long minor_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Starting a child, plain or held, leaves this process's memory as it was: a
// copy of the process (fork) would make the next write to each of its pages
// fault, which for a window process of a few hundred MB costs more than the
// child's whole start.
TEST(ProcessTest, StartingAChildLeavesThisProcessesMemoryWritable) {
  if (zelqa::testing::kThreadSanitizer)
    GTEST_SKIP() << "under a sanitizer: the thread sanitizer turns vfork into fork";
  constexpr std::size_t kPages = 16384;  // 64 MiB
  std::vector<char> memory(kPages * 4096, 1);
  for (const bool held_child : {false, true}) {
    SCOPED_TRACE(held_child ? "held" : "plain");
    SpawnOptions options = behaviour({"exit", "0"});
    options.stdout_mode = StdioMode::null;
    options.end_descendants_with_it = held_child;
    auto child = spawn(options);
    ASSERT_TRUE(child) << child.error().message;
    const long before = minor_faults();
    for (std::size_t page = 0; page < kPages; ++page) memory[page * 4096]++;
    // A few faults come from other threads; a copy would bring one per page.
    EXPECT_LT(minor_faults() - before, static_cast<long>(kPages / 8));
    EXPECT_THAT(child->wait(), HoldsValue(ExitStatus{0, 0}));
  }
}

}  // namespace
}  // namespace zelqa::os

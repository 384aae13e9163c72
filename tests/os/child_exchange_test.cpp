#include "os/child_exchange.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "os/pipe_io.h"
#include "testing/matchers.h"
#include "testing/processes.h"
#include "testing/wait_limit.h"

namespace zelqa::os {
namespace {

using ::zelqa::testing::kHangLimit;

struct Started {
  Child child;
  ExchangeStreams streams;
};

// `script` run by sh with every stream piped.
Started start_sh(const std::string& script, std::string input = {}) {
  SpawnOptions options;
  options.argv = {"/bin/sh", "-c", script};
  options.stdin_mode = StdioMode::piped;
  options.stdout_mode = StdioMode::piped;
  options.stderr_mode = StdioMode::piped;
  Child child = must(spawn(options), "sh starts");
  ExchangeStreams streams{.input = child.take_stdin(),
                          .input_bytes = std::move(input),
                          .output = child.take_stdout(),
                          .errors = child.take_stderr()};
  return {std::move(child), std::move(streams)};
}

// Reads one line, without its line feed, from a pipe the child keeps open.
std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (true) {
    auto n = read_some(fd, std::span<char>(&c, 1));
    if (!n || *n == 0 || c == '\n') return line;
    line.push_back(c);
  }
}

// A large input and a large output at once: a child that echoes its input
// blocks on its full output pipe until it is read, so the exchange ends only
// when the input is written while the output is read.
TEST(ChildExchange, WritesInputWhileReadingOutput) {
  std::string input(8 << 20, '\0');
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>('a' + i % 23);
  auto [child, streams] = start_sh("cat", input);
  const auto exchanged = exchange_with_child(
      child, std::move(streams), {.output_cap = input.size() + 1, .time_limit = kHangLimit});
  ASSERT_TRUE(exchanged) << exchanged.error().message;
  ASSERT_FALSE(exchanged->timed_out());
  EXPECT_TRUE(exchanged->status->success());
  ASSERT_TRUE(exchanged->written && *exchanged->written);
  ASSERT_TRUE(exchanged->output && *exchanged->output);
  EXPECT_FALSE((*exchanged->output)->more);
  EXPECT_TRUE((*exchanged->output)->bytes == input) << "the echoed input differs";
}

// Each output is kept up to its own cap and read to its end past it, so the
// child finishes; standard error stays apart from the output.
TEST(ChildExchange, CapsEachOutputApart) {
  struct Case {
    std::string name;
    std::string script;
    ExchangeLimits limits;
    std::string output;
    bool output_more;
    std::string errors;
    bool errors_more;
  };
  const std::vector<Case> cases = {
      {"both under their caps",
       "printf out; printf err >&2",
       {.output_cap = 4, .error_cap = 4},
       "out",
       false,
       "err",
       false},
      {"output of a megabyte cut at its cap, errors after it whole",
       "head -c 1000000 /dev/zero; printf done >&2",
       {.output_cap = 1000, .error_cap = 100},
       std::string(1000, '\0'),
       true,
       "done",
       false},
      {"errors of a megabyte cut at their cap, output after them whole",
       "head -c 1000000 /dev/zero >&2; printf done",
       {.output_cap = 100, .error_cap = 10},
       "done",
       false,
       std::string(10, '\0'),
       true},
      {"exactly at the cap is not more",
       "printf abcd",
       {.output_cap = 4},
       "abcd",
       false,
       "",
       false},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    auto [child, streams] = start_sh(c.script);
    c.limits.time_limit = kHangLimit;
    const auto exchanged = exchange_with_child(child, std::move(streams), c.limits);
    ASSERT_TRUE(exchanged) << exchanged.error().message;
    ASSERT_FALSE(exchanged->timed_out());
    EXPECT_TRUE(exchanged->status->success());
    ASSERT_TRUE(exchanged->output && *exchanged->output);
    ASSERT_TRUE(exchanged->errors && *exchanged->errors);
    // Sizes first, so that a megabyte that differs is not printed.
    EXPECT_EQ((*exchanged->output)->bytes.size(), c.output.size());
    EXPECT_TRUE((*exchanged->output)->bytes == c.output);
    EXPECT_EQ((*exchanged->output)->more, c.output_more);
    EXPECT_EQ((*exchanged->errors)->bytes.size(), c.errors.size());
    EXPECT_TRUE((*exchanged->errors)->bytes == c.errors);
    EXPECT_EQ((*exchanged->errors)->more, c.errors_more);
  }
}

// At the time limit the child is killed and reaped before the exchange
// answers, and so is what it started in its process group.
TEST(ChildExchange, KillsAndReapsTheChildAndItsGroupAtTheLimit) {
  auto [child, streams] = start_sh(
      "sleep 300 </dev/null >/dev/null 2>&1 & echo $! >&2; exec sleep 300 >/dev/null 2>&1");
  // The child has started its group's other member before the limit runs.
  const pid_t member = std::stoi(read_line(streams.errors.get()));
  const pid_t pid = child.pid();
  const auto exchanged =
      exchange_with_child(child, std::move(streams), {.time_limit = std::chrono::milliseconds(50)});
  ASSERT_TRUE(exchanged) << exchanged.error().message;
  EXPECT_TRUE(exchanged->timed_out());
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)))
      << "the child is not reaped";
  EXPECT_THAT(child.try_wait(), ::zelqa::testing::HoldsValue(std::optional<ExitStatus>(
                                    ExitStatus{.code = -1, .signal = SIGKILL})));
  const bool member_ended = ::zelqa::testing::process_ends_within(member);
  if (!member_ended) ::kill(member, SIGKILL);
  EXPECT_TRUE(member_ended) << "the group's other member outlived the limit";
}

// A stream that is not given is not served: nothing is written, and the
// output reads as empty.
TEST(ChildExchange, StreamsNotGivenAreNotServed) {
  SpawnOptions options;
  options.argv = {"/bin/sh", "-c", "exit 3"};
  Child child = must(spawn(options), "sh starts");
  const auto exchanged = exchange_with_child(child, {}, {.time_limit = kHangLimit});
  ASSERT_TRUE(exchanged) << exchanged.error().message;
  EXPECT_EQ(exchanged->status, (ExitStatus{.code = 3, .signal = 0}));
  ASSERT_TRUE(exchanged->written && *exchanged->written);
  ASSERT_TRUE(exchanged->output && *exchanged->output);
  EXPECT_EQ((*exchanged->output)->bytes, "");
}

}  // namespace
}  // namespace zelqa::os

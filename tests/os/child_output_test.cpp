#include "os/child_output.h"

#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "os/pipe_io.h"
#include "os/process.h"
#include "peers/child_behaviour_path.h"
#include "testing/matchers.h"
#include "testing/wait_limit.h"

namespace zelqa::os {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::zelqa::testing::FailsWith;
using ::zelqa::testing::HoldsValue;
using ::zelqa::testing::Succeeds;

constexpr auto kLimit = zelqa::testing::kHangLimit;

os::Child start(std::vector<std::string> args, bool piped_stdin = false) {
  os::SpawnOptions options;
  options.argv = {testing::child_behaviour_path()};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.stdout_mode = os::StdioMode::piped;
  options.stderr_mode = os::StdioMode::piped;
  if (piped_stdin) options.stdin_mode = os::StdioMode::piped;
  return must(os::spawn(options), "the helper starts");
}

// The child's end, which must come within the limit.
os::ExitStatus ended(os::Child& child) {
  auto status = child.wait_for(kLimit);
  if (!status || !*status) {
    ADD_FAILURE() << "the child did not end in time";
    (void)child.kill();
    return {};
  }
  return **status;
}

template <class T>
T result_of(std::future<T>& future) {
  EXPECT_EQ(future.wait_for(kLimit), std::future_status::ready) << "reader hangs";
  return future.get();
}

// Every line on the channel until it finishes (bounded).
std::vector<std::string> all_lines(Receiver<std::string>& lines) {
  std::vector<std::string> out;
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto line = lines.recv_for(std::chrono::milliseconds(200));
    if (line) {
      out.push_back(std::move(*line));
    } else if (lines.finished()) {
      return out;
    }
  }
  ADD_FAILURE() << "the channel never finished";
  return out;
}

// A capped reader yields everything below its cap and exactly the cap when
// the child writes more, also with the callers' real caps; no output gives
// the empty result.
TEST(ChildOutputTest, CappedReadersStopAtTheCap) {
  struct Case {
    const char* name;
    std::size_t written;
    std::size_t cap;
    std::size_t expected;
  };
  const Case cases[] = {
      {"cap minus one", 99'999, 100'000, 99'999},
      {"exactly the cap", 100'000, 100'000, 100'000},
      {"more than the cap", 300'000, 100'000, 100'000},
      {"analysis output, too much", 5'000'000, 4'000'001, 4'000'001},
      {"analysis output, at the limit", 4'000'000, 4'000'001, 4'000'000},
      {"PDF runtime errors, too much", 20'000, 16'000, 16'000},
      {"nothing", 0, 500'000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    os::Child child = start({"write", std::to_string(c.written)});
    const std::size_t cap = c.cap;
    auto text = start_on_thread(
        [fd = child.take_stdout(), cap]() mutable { return read_capped_text(std::move(fd), cap); });
    auto bytes = start_on_thread(
        [fd = child.take_stderr(), cap]() mutable { return read_capped_bytes(std::move(fd), cap); });
    const std::string got = result_of(text);
    EXPECT_EQ(got.size(), c.expected);
    EXPECT_EQ(got.find_first_not_of('x'), std::string::npos);
    EXPECT_EQ(result_of(bytes), "");
    ended(child);
  }
}

// The text reader checks UTF-8 over everything it read: valid multi-byte text
// passes, anything else gives the empty text; the byte readers keep the bytes.
TEST(ChildOutputTest, TextReaderRefusesBytesThatAreNotUtf8) {
  struct Case {
    const char* name;
    std::string input;
    std::string text;
  };
  const Case cases[] = {
      {"Chinese text", "分析完成 done\n", "分析完成 done\n"},
      {"a stray byte", "fine\n\xff\n", ""},
      {"an overlong form", "\xc0\xaf", ""},
      {"a cut sequence at the end", "\xe5\x88", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int reader = 0; reader < 3; ++reader) {
      os::Child child = start({"echo"}, true);
      auto feed = start_on_thread([fd = child.take_stdin(), input = c.input]() mutable {
        return write_all_then_close(std::move(fd), input);
      });
      os::UniqueFd out = child.take_stdout();
      if (reader == 0) {
        EXPECT_EQ(read_capped_text(std::move(out), 1000), c.text);
      } else if (reader == 1) {
        EXPECT_EQ(read_capped_bytes(std::move(out), 1000), c.input);
      } else {
        EXPECT_THAT(read_capped_bytes(std::move(out), 1000, report_read_errors),
                    HoldsValue(c.input));
      }
      EXPECT_THAT(result_of(feed), Succeeds());
      EXPECT_TRUE(ended(child).success());
    }
  }
}

// A read error is reported by the reporting byte reader and swallowed by the
// others, which keep what they had (here nothing: the end cannot be read).
TEST(ChildOutputTest, ReadErrors) {
  auto pipe = must(os::make_pipe(), "a pipe");
  EXPECT_THAT(read_capped_bytes(std::move(pipe.write_end), 10, report_read_errors),
              FailsWith(HasSubstr("(os error 9)")));
  auto second = must(os::make_pipe(), "a pipe");
  EXPECT_EQ(read_capped_bytes(std::move(second.write_end), 10), "");
  auto third = must(os::make_pipe(), "a pipe");
  EXPECT_EQ(read_capped_text(std::move(third.write_end), 10), "");
}

// The feeder delivers a buffer far larger than a pipe holds and then closes,
// so the child sees the end of its input; feeding a child that left without
// reading is an error, not a SIGPIPE for this process.
TEST(ChildOutputTest, FeederWritesAllThenCloses) {
  const std::string big(3 << 20, 'z');
  os::Child echo = start({"echo"}, true);
  auto out = start_on_thread(
      [fd = echo.take_stdout()]() mutable { return read_capped_bytes(std::move(fd), 4 << 20); });
  EXPECT_THAT(write_all_then_close(echo.take_stdin(), big), Succeeds());
  EXPECT_EQ(result_of(out).size(), big.size());
  EXPECT_TRUE(ended(echo).success());

  os::Child gone = start({"exit", "0"}, true);
  EXPECT_THAT(write_all_then_close(gone.take_stdin(), big), FailsWith("Broken pipe (os error 32)"));
  ended(gone);
}

// Lines lose their line feed and a carriage return before it; an empty line
// stays; a last line without a line feed is still sent.
TEST(ChildOutputTest, ForwarderStripsLineEnds) {
  for (bool capped : {false, true}) {
    SCOPED_TRACE(capped ? "capped" : "plain");
    os::Child child = start({"crlf"});
    auto [sender, receiver] = make_channel<std::string>();
    auto done = start_on_thread([fd = child.take_stdout(), sender, capped]() mutable {
      capped ? forward_lines_capped(std::move(fd), std::move(sender))
             : forward_lines(std::move(fd), std::move(sender));
    });
    sender.close();
    EXPECT_THAT(all_lines(receiver), ElementsAre("one", "two", "", "last"));
    result_of(done);
    ended(child);
  }
}

// After a line that is not UTF-8 nothing more is forwarded and the channel
// closes, but the pipe is still drained: the child writing far more than a
// pipe holds ends normally instead of blocking or dying of a broken pipe.
TEST(ChildOutputTest, ForwardingStopsAtABadLineButKeepsDraining) {
  for (bool capped : {false, true}) {
    SCOPED_TRACE(capped ? "capped" : "plain");
    os::Child child = start({"bad-utf8", "50000"});
    auto [sender, receiver] = make_channel<std::string>();
    auto done = start_on_thread([fd = child.take_stdout(), sender, capped]() mutable {
      capped ? forward_lines_capped(std::move(fd), std::move(sender))
             : forward_lines(std::move(fd), std::move(sender));
    });
    sender.close();
    EXPECT_THAT(all_lines(receiver), ElementsAre("good line"));
    result_of(done);
    EXPECT_EQ(ended(child), (os::ExitStatus{0, 0}));
  }
}

// A line of 8,388,608 bytes passes the capped forwarder (also ended by CRLF);
// one byte more is not sent and ends the forwarding, while the rest of the
// output is drained so the child still ends normally.
TEST(ChildOutputTest, CappedForwarderLineLimit) {
  struct Case {
    const char* name;
    std::size_t length;
    bool crlf;
    bool forwarded;
  };
  for (const Case& c : {Case{"at the limit", kMaxForwardedLineBytes, false, true},
                        Case{"at the limit, CRLF", kMaxForwardedLineBytes, true, true},
                        Case{"one byte over", kMaxForwardedLineBytes + 1, false, false},
                        Case{"one byte over, CRLF", kMaxForwardedLineBytes + 1, true, false}}) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"long-line", std::to_string(c.length)};
    if (c.crlf) args.push_back("crlf");
    os::Child child = start(args);
    auto [sender, receiver] = make_channel<std::string>();
    auto done = start_on_thread([fd = child.take_stdout(), sender]() mutable {
      forward_lines_capped(std::move(fd), std::move(sender));
    });
    sender.close();
    const auto lines = all_lines(receiver);
    if (c.forwarded) {
      ASSERT_EQ(lines.size(), 100001u);
      EXPECT_EQ(lines[0].size(), c.length);
      EXPECT_EQ(lines[0].find_first_not_of('a'), std::string::npos);
      EXPECT_EQ(lines[1], "after");
      EXPECT_EQ(lines.back(), "after");
    } else {
      EXPECT_TRUE(lines.empty());
    }
    result_of(done);
    EXPECT_EQ(ended(child), (os::ExitStatus{0, 0}));
  }
}

// With nobody receiving, both forwarders keep reading to the end, so the
// child is never held up.
TEST(ChildOutputTest, ForwardersDrainWhenNobodyReceives) {
  for (bool capped : {false, true}) {
    SCOPED_TRACE(capped ? "capped" : "plain");
    os::Child child = start({"bad-utf8", "50000"});
    auto [sender, receiver] = make_channel<std::string>();
    receiver.close();
    EXPECT_FALSE(sender.connected());
    auto done = start_on_thread([fd = child.take_stdout(), sender, capped]() mutable {
      capped ? forward_lines_capped(std::move(fd), std::move(sender))
             : forward_lines(std::move(fd), std::move(sender));
    });
    sender.close();
    result_of(done);
    EXPECT_EQ(ended(child), (os::ExitStatus{0, 0}));
  }
}

// Two forwarders on one channel (stdout and stderr) both deliver, and the
// channel finishes only when both streams have ended.
TEST(ChildOutputTest, TwoForwardersShareAChannel) {
  os::Child child = start({"write-both", "200000", "150000"});
  auto [sender, receiver] = make_channel<std::string>();
  auto out = start_on_thread([fd = child.take_stdout(), sender]() mutable {
    forward_lines(std::move(fd), std::move(sender));
  });
  auto err = start_on_thread([fd = child.take_stderr(), sender]() mutable {
    forward_lines(std::move(fd), std::move(sender));
  });
  sender.close();
  auto lines = all_lines(receiver);
  std::sort(lines.begin(), lines.end());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::string(150000, 'e'));
  EXPECT_EQ(lines[1], std::string(200000, 'o'));
  result_of(out);
  result_of(err);
  ended(child);
}

// The first-line reader sends the first line with its line end, or the empty
// text for no output, a child that dies at once, or bytes that are not UTF-8;
// the output after the first line is drained.
TEST(ChildOutputTest, FirstLineReader) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {"a line, then much more", {"first-line-then-more"}, "ready\n"},
      {"CRLF", {"crlf"}, "one\r\n"},
      {"no output", {"silent"}, ""},
      {"dies at once", {"die"}, ""},
      {"a bad second line", {"bad-utf8", "0"}, "good line\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    os::Child child = start(c.args);
    auto [sender, receiver] = make_channel<std::string>();
    auto done = start_on_thread([fd = child.take_stdout(), sender]() mutable {
      read_first_line(std::move(fd), std::move(sender));
    });
    sender.close();
    EXPECT_THAT(all_lines(receiver), ElementsAre(c.line));
    result_of(done);
    const os::ExitStatus status = ended(child);
    if (c.args[0] != "die") {
      EXPECT_EQ(status, (os::ExitStatus{0, 0}));
    }
  }

  // Through stdin: a first line that is not UTF-8, and one without a line feed.
  for (const auto& [input, line] : {std::pair<std::string, std::string>{"\xff\xfe\nnext\n", ""},
                                    std::pair<std::string, std::string>{"no feed", "no feed"}}) {
    SCOPED_TRACE(line);
    os::Child echo = start({"echo"}, true);
    EXPECT_THAT(write_all_then_close(echo.take_stdin(), input), Succeeds());
    auto [sender, receiver] = make_channel<std::string>();
    read_first_line(echo.take_stdout(), std::move(sender));
    EXPECT_THAT(all_lines(receiver), ElementsAre(line));
    ended(echo);
  }
}

// Every reader copes with a child that dies at once: empty results, finished
// channels, nothing hangs.
TEST(ChildOutputTest, ChildThatDiesAtOnce) {
  os::Child child = start({"die"});
  auto text = start_on_thread(
      [fd = child.take_stdout()]() mutable { return read_capped_text(std::move(fd), 1000); });
  auto [sender, receiver] = make_channel<std::string>();
  auto lines = start_on_thread([fd = child.take_stderr(), sender]() mutable {
    forward_lines_capped(std::move(fd), std::move(sender));
  });
  sender.close();
  EXPECT_EQ(result_of(text), "");
  EXPECT_TRUE(all_lines(receiver).empty());
  result_of(lines);
  EXPECT_EQ(ended(child), (os::ExitStatus{-1, SIGKILL}));
}

// The request writer writes each request and replies; after the first failed
// write it stops, and later senders find the channel closed. With every
// sender gone it stops and closes stdin, so the child sees the end.
TEST(ChildOutputTest, RequestWriter) {
  os::Child child = start({"read-lines", "2"}, true);
  auto [requests, inbox] = make_channel<StdinRequest>();
  auto writer = start_on_thread([fd = child.take_stdin(), inbox = std::move(inbox)]() mutable {
    stdin_request_writer(std::move(fd), std::move(inbox));
  });
  auto request = [&](std::string bytes) -> std::optional<base::Result<void>> {
    auto [reply, answer] = make_channel<base::Result<void>>();
    if (!requests.send(StdinRequest{std::move(bytes), std::move(reply)})) return std::nullopt;
    return answer.recv();
  };
  auto first = request("first\n");
  ASSERT_TRUE(first);
  EXPECT_THAT(*first, Succeeds());
  auto second = request("second\n");
  ASSERT_TRUE(second);
  EXPECT_THAT(*second, Succeeds());
  EXPECT_EQ(read_capped_text(child.take_stdout(), 1000), "first\nsecond\n");
  EXPECT_EQ(ended(child), (os::ExitStatus{0, 0}));

  // The child has gone: this write fails, and the writer stops.
  auto third = request("third\n");
  ASSERT_TRUE(third);
  EXPECT_THAT(*third, FailsWith("Broken pipe (os error 32)"));
  result_of(writer);
  EXPECT_FALSE(request("fourth\n"));
  EXPECT_FALSE(requests.connected());

  // Dropping every sender ends the writer and closes stdin.
  os::Child echo = start({"echo"}, true);
  auto [more, echo_inbox] = make_channel<StdinRequest>();
  auto echo_writer = start_on_thread([fd = echo.take_stdin(), inbox = std::move(echo_inbox)]() mutable {
    stdin_request_writer(std::move(fd), std::move(inbox));
  });
  auto [reply, answer] = make_channel<base::Result<void>>();
  ASSERT_TRUE(more.send(StdinRequest{"only\n", std::move(reply)}));
  more.close();
  result_of(echo_writer);
  EXPECT_EQ(read_capped_text(echo.take_stdout(), 1000), "only\n");
  EXPECT_EQ(ended(echo), (os::ExitStatus{0, 0}));
}

}  // namespace
}  // namespace zelqa::os

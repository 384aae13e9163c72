#include "toolserver/mcp_line_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace zelqa::toolserver {
namespace {

struct Read {
  std::vector<std::string> lines;
  LineStatus last;
};

// Reads every line of `input` (through a file) with the given limit.
Read read_all(const std::string& input, std::size_t limit) {
  testing::TempDir dir;
  const auto path = dir / "input";
  std::ofstream(path, std::ios::binary) << input;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  McpLineReader reader(fd, limit);
  Read out;
  std::string line;
  LineStatus status;
  while ((status = reader.next(line)) == LineStatus::Line) out.lines.push_back(line);
  out.last = status;
  // A stopped reader stays stopped.
  EXPECT_EQ(reader.next(line), status);
  EXPECT_TRUE(line.empty());
  ::close(fd);
  return out;
}

// Terminators, the limit and the UTF-8 check decide which lines come out and
// why reading stops.
TEST(McpLineReader, SplitsLinesAndStopsOnRefusedInput) {
  struct Case {
    const char* name;
    std::string input;
    std::size_t limit;
    std::vector<std::string> lines;
    LineStatus last;
  };
  const std::string ten(10, 'a');
  const std::vector<Case> cases = {
      {"empty input", "", 10, {}, LineStatus::End},
      {"plain lines", "a\nb\n", 10, {"a", "b"}, LineStatus::End},
      {"crlf drops the cr", "a\r\nb\r\n", 10, {"a", "b"}, LineStatus::End},
      {"only one cr is dropped", "a\r\r\n", 10, {"a\r"}, LineStatus::End},
      {"cr inside a line stays", "a\rb\n", 10, {"a\rb"}, LineStatus::End},
      {"last line without newline", "a\nb", 10, {"a", "b"}, LineStatus::End},
      {"empty lines are lines", "\n\r\n\n", 10, {"", "", ""}, LineStatus::End},
      {"exactly the limit", ten + "\n", 10, {ten}, LineStatus::End},
      {"exactly the limit with crlf", ten + "\r\n", 10, {ten}, LineStatus::End},
      {"exactly the limit at the end", ten, 10, {ten}, LineStatus::End},
      {"one over the limit", "x\n" + ten + "a\nlater\n", 10, {"x"}, LineStatus::TooLong},
      {"one over the limit at the end", ten + "a", 10, {}, LineStatus::TooLong},
      {"over the limit with crlf", ten + "a\r\n", 10, {}, LineStatus::TooLong},
      {"valid multibyte text", "\xe5\xb7\xb2\n", 10, {"\xe5\xb7\xb2"}, LineStatus::End},
      {"invalid byte ends reading", "ok\n{\"a\":\"\xff\"}\nlater\n", 20, {"ok"}, LineStatus::NotUtf8},
      {"cut sequence at the end", "ok\n\xe5\xb7", 20, {"ok"}, LineStatus::NotUtf8},
      {"surrogate encoding", "\xed\xa0\x80\n", 20, {}, LineStatus::NotUtf8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Read got = read_all(c.input, c.limit);
    EXPECT_EQ(got.lines, c.lines);
    EXPECT_EQ(got.last, c.last);
  }
}

// Lines longer than one read and many lines in one read come out whole.
TEST(McpLineReader, ReassemblesLinesAcrossReads) {
  const std::string long_line(200'000, 'x');
  std::string input;
  std::vector<std::string> expected;
  for (int i = 0; i < 3; ++i) {
    input += long_line + std::to_string(i) + "\n";
    expected.push_back(long_line + std::to_string(i));
  }
  for (int i = 0; i < 5000; ++i) {
    input += std::to_string(i) + "\r\n";
    expected.push_back(std::to_string(i));
  }
  const Read got = read_all(input, kPlatformMcpMaxLineBytes);
  EXPECT_EQ(got.lines, expected);
  EXPECT_EQ(got.last, LineStatus::End);
}

// A descriptor that cannot be read (a folder) stops the reader as a failure.
TEST(McpLineReader, ReportsReadFailure) {
  testing::TempDir dir;
  const int fd = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  McpLineReader reader(fd, 100);
  std::string line;
  EXPECT_EQ(reader.next(line), LineStatus::ReadFailed);
  ::close(fd);
}

// An endless line is refused after little more than the limit has been read:
// the writer on the other end of the pipe is not drained.
TEST(McpLineReader, RefusesEndlessLineWithoutReadingIt) {
  std::signal(SIGPIPE, SIG_IGN);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  constexpr std::size_t kLimit = 1 << 20;
  constexpr std::size_t kWriteCap = 64 << 20;  // bounds the writer if the reader never stops
  std::atomic<std::size_t> written{0};
  std::thread writer([&] {
    const std::string chunk(64 * 1024, 'x');
    while (written < kWriteCap) {
      const ssize_t put = ::write(fds[1], chunk.data(), chunk.size());
      if (put <= 0) break;
      written += static_cast<std::size_t>(put);
    }
    ::close(fds[1]);
  });
  McpLineReader reader(fds[0], kLimit);
  std::string line;
  EXPECT_EQ(reader.next(line), LineStatus::TooLong);
  ::close(fds[0]);  // the writer's next write fails
  writer.join();
  // The limit, one read, the pipe's buffer and one write in flight fit in a
  // mebibyte of slack; a reader that buffered the line would take all 64 MiB.
  EXPECT_LT(written.load(), kLimit + (1 << 20));
}

// An over-long line stops the reader after the limit and two bytes: what
// follows stays unread in the pipe, whatever lines were read before it.
TEST(McpLineReader, ReadsNoByteBeyondWhatDecidesAnOverLongLine) {
  struct Case {
    const char* name;
    std::string input;
    std::size_t unread;
  };
  const std::string ten(10, 'x');
  const std::vector<Case> cases = {
      {"endless line", std::string(100, 'x'), 88},
      {"after a served line", "ab\n" + std::string(100, 'x'), 88},
      {"crlf one byte too late", ten + "a\r\nrest\n", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ASSERT_EQ(::write(fds[1], c.input.data(), c.input.size()),
              static_cast<ssize_t>(c.input.size()));
    ::close(fds[1]);
    McpLineReader reader(fds[0], 10);
    std::string line;
    LineStatus status;
    while ((status = reader.next(line)) == LineStatus::Line) {
    }
    EXPECT_EQ(status, LineStatus::TooLong);
    char rest[256];
    const ssize_t left = ::read(fds[0], rest, sizeof rest);
    EXPECT_EQ(left, static_cast<ssize_t>(c.unread));
    ::close(fds[0]);
  }
}

}  // namespace
}  // namespace zelqa::toolserver

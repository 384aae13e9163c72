/*
 * Checks how the text a server prints about a durable run becomes an ExecutionStatus, and how that
 * value is written as JSON. The cases are tables of reply texts, mostly put together by one helper
 * that lays out the lines in their fixed order, so a case spells out only the fields it is about.
 * Accepted replies are compared as whole values, refused ones by their exact error text. The
 * cut-off mark and the JSON form have tests of their own, the latter on values built by hand
 * without parsing.
 */
#include "remote/connection/execution_status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "testing/matchers.h"

namespace zelqa::remote::connection {
namespace {

using ::testing::Eq;
using ::zelqa::testing::FailsWith;

std::string b64(std::string_view bytes) { return base::base64_encode(bytes); }

// The reply as the server prints it, every line ended by a line feed.
std::string reply(std::string state, std::string code, std::string pid = "4242",
                  std::string out = b64("hello\n"), std::string err = b64("")) {
  // An empty argument still leaves its line feed, so the later fields keep their places: with code
  // "" the pid is still the fourth line. The folder is fixed here and must match the one in the
  // expected values below.
  return "ZELQA_EXECUTION_V1\n" + state + "\n" + code + "\n" + pid + "\n/home/u/.zelqa/ssh-executions/e1\n" + out +
         "\n" + err + "\n";
}

// Well-formed replies parse: a banner before the marker is skipped, codes
// and pids read with their signs, an unreadable pid or a missing code of an
// unfinished run is null, and invalid UTF-8 in a log becomes U+FFFD.
TEST(ParseExecutionStatus, ReadsReplies) {
  struct Case {
    std::string name;
    std::string text;
    ExecutionStatus expected;
  };
  // Takes stdout before stderr, as the reply has them, while the struct is filled by position with
  // stderr first. Both are strings, so the compiler would not notice a swap.
  const auto status = [](std::string state, std::optional<std::int32_t> code, std::optional<std::uint64_t> pid,
                         std::string out, std::string err = "") {
    return ExecutionStatus{code, "e1", "/home/u/.zelqa/ssh-executions/e1", false, pid, std::move(state),
                           std::move(err), std::move(out)};
  };
  // The marker counts only as a whole line, so the banner line that merely begins with it is
  // passed over. In the last case the text after the marker splits at its line feeds into
  // finished, 0, 1, /d, the log and an empty sixth piece, which is read as an empty stderr.
  const std::vector<Case> cases = {
      {"finished", reply("finished", "0"), status("finished", 0, 4242, "hello\n")},
      {"banner before the marker", "Welcome to the cluster\nZELQA_EXECUTION_V1 is not it\n" + reply("finished", "3"),
       status("finished", 3, 4242, "hello\n")},
      {"running without a code", reply("running", ""), status("running", std::nullopt, 4242, "hello\n")},
      {"starting without a pid", reply("starting", "", ""), status("starting", std::nullopt, std::nullopt, "hello\n")},
      {"signed codes", reply("finished", "-2147483648"), status("finished", INT32_MIN, 4242, "hello\n")},
      {"plus sign", reply("cancelled", "+7", "+9"), status("cancelled", 7, 9, "hello\n")},
      {"a code too large for 32 bits is null when not finished", reply("interrupted", "2147483648"),
       status("interrupted", std::nullopt, 4242, "hello\n")},
      {"a pid that does not read is null", reply("running", "", "-1"),
       status("running", std::nullopt, std::nullopt, "hello\n")},
      {"largest pid", reply("running", "", "18446744073709551615"),
       status("running", std::nullopt, UINT64_MAX, "hello\n")},
      {"both logs, invalid UTF-8 replaced", reply("finished", "1", "1", b64("a\xff"), b64("错误")),
       status("finished", 1, 1, "a\xEF\xBF\xBD", "错误")},
      {"no final line feed: six pieces", "ZELQA_EXECUTION_V1\nfinished\n0\n1\n/d\n" + b64("x") + "\n",
       ExecutionStatus{0, "e1", "/d", false, 1, "finished", "", "x"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_execution_status("e1", c.text);
    // Stops the whole test at the first refused reply, as there would be no value to compare
    // below.
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    EXPECT_EQ(*parsed, c.expected);
  }
}

// Each malformed reply gives the text of its first fault.
TEST(ParseExecutionStatus, RefusesMalformedReplies) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  // Four lines after the marker split into five pieces, one short of the six needed. 4294967296 is
  // 2^32, which would become exit code 0 if it were cut to 32 bits. "aGk=" is the base64 of "hi";
  // in "aGl=" the last letter sets a bit that belongs to no byte, so it is refused too.
  const std::vector<Case> cases = {
      {"no marker", "finished\n0\n", "任务状态响应无效"},
      {"marker without a line feed", "banner\nZELQA_EXECUTION_V1", "任务状态响应无效"},
      {"marker and four lines", "ZELQA_EXECUTION_V1\nrunning\n\n1\n/d\n", "任务状态响应不完整"},
      {"unknown state", reply("done", "0"), "任务状态或退出码无效"},
      {"state in another case", reply("Finished", "0"), "任务状态或退出码无效"},
      {"finished with an empty code", reply("finished", ""), "任务状态或退出码无效"},
      {"finished with a word", reply("finished", "zero"), "任务状态或退出码无效"},
      {"finished with a code over 32 bits", reply("finished", "4294967296"), "任务状态或退出码无效"},
      {"finished with a blank", reply("finished", " 0"), "任务状态或退出码无效"},
      {"finished with a sign alone", reply("finished", "-"), "任务状态或退出码无效"},
      {"state checked before the logs", reply("done", "0", "1", "!!!!"), "任务状态或退出码无效"},
      {"stdout missing its padding", reply("finished", "0", "1", "aGk"), "任务日志响应无效"},
      {"stdout with stray bits", reply("finished", "0", "1", "aGl="), "任务日志响应无效"},
      {"stderr not base64", reply("finished", "0", "1", b64("x"), "a b="), "任务日志响应无效"},
      {"stdout with a carriage return", reply("finished", "0", "1", b64("hi") + "\r"), "任务日志响应无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(parse_execution_status("e1", c.text), FailsWith(Eq(c.error)));
  }
}

// A log piece as long as the base64 of exactly 1 MiB marks the output as
// possibly cut, for stdout and stderr alike; one byte less does not.
TEST(ParseExecutionStatus, MarksAFullMebibyteAsTruncated) {
  // 1,048,576 bytes are 349,525 groups of three and one byte over, so 349,526 * 4 = 1,398,104
  // characters; one byte less fills its groups exactly and gives 1,398,100.
  const std::string full = b64(std::string(1'048'576, 'x'));
  const std::string short_of_full = b64(std::string(1'048'575, 'x'));
  ASSERT_EQ(full.size(), kFullLogPieceChars);
  // A refused reply gives nullopt, which equals neither true nor false, so it fails the
  // expectation instead of passing as not cut.
  const auto truncated = [](const std::string& text) {
    const auto parsed = parse_execution_status("e1", text);
    return parsed ? std::optional<bool>(parsed->output_truncated) : std::nullopt;
  };
  EXPECT_EQ(truncated(reply("finished", "0", "1", full)), true);
  EXPECT_EQ(truncated(reply("finished", "0", "1", b64(""), full)), true);
  EXPECT_EQ(truncated(reply("finished", "0", "1", short_of_full)), false);
  // Each log is measured by itself: two that are just short of the limit are not marked, though
  // together they exceed it.
  EXPECT_EQ(truncated(reply("finished", "0", "1", short_of_full, short_of_full)), false);
}

// The JSON form: every member, byte order of keys, nulls for absent values.
TEST(ParseExecutionStatus, JsonForm) {
  // The flag is set by hand beside a three-letter stdout, so the JSON must carry it as stored and
  // not work it out from the length.
  const ExecutionStatus status{std::nullopt, "e1", "/d", true, std::nullopt, "running", "err", "out"};
  EXPECT_EQ(execution_status_json(status).dump(),
            R"({"executionId":"e1","exitCode":null,"logDirectory":"/d","outputTruncated":true,"pid":null,)"
            R"("state":"running","stderr":"err","stdout":"out"})");
  const ExecutionStatus done{-1, "e2", "", false, 7, "finished", "", ""};
  EXPECT_EQ(execution_status_json(done)["exitCode"], -1);
  EXPECT_EQ(execution_status_json(done)["pid"], 7);
}

}  // namespace
}  // namespace zelqa::remote::connection

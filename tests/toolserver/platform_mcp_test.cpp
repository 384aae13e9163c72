// The "--platform-mcp" mode, driven through the built executable.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/run_process.h"
#include "testing/zelqa_exe.h"
#include "toolserver/mcp_silent_lines.h"

namespace zelqa::toolserver {
namespace {

using testing::ProcessOptions;
using testing::ProcessRun;

std::string reply_for(const std::string& id) {
  return R"({"error":{"code":-32001,"message":"旧平台工具未接入账号隔离，已停用"},"id":)" + id +
         R"(,"jsonrpc":"2.0"})" + "\n";
}

ProcessRun serve(const std::string& input) {
  ProcessOptions options;
  options.stdin_text = input;
  return testing::run_process({testing::zelqa_exe(), "--platform-mcp"}, options);
}

// A request line padded with spaces inside the object to exactly `size` bytes.
std::string request_of_size(std::size_t size, const std::string& id) {
  const std::string head = R"({"id":)" + id + R"(,"method":"tools/list")";
  return head + std::string(size - head.size() - 1, ' ') + "}";
}

// Every request is refused with the one error carrying its id as written by
// the JSON writer; everything that is not a request gets no line at all.
TEST(PlatformMcp, RefusesEveryRequestAndIgnoresEverythingElse) {
  const std::vector<AnsweredLine> cases = {
      {"initialize", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})",
       reply_for("1")},
      {"tools/list", R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})", reply_for("2")},
      {"tools/call", R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"x"}})",
       reply_for("3")},
      {"text id keeps its quotes", R"({"id":"7","method":"ping"})", reply_for(R"("7")")},
      {"float id differs from integer", R"({"id":1.0,"method":"ping"})", reply_for("1.0")},
      {"float id", R"({"id":-2.5e1})", reply_for("-25.0")},
      {"null id", R"({"id":null})", reply_for("null")},
      {"zero id", R"({"id":0})", reply_for("0")},
      {"nested id, compact and ordered", R"({"id" : { "b" : [1, {"c": null}], "a" : "x" }})",
       reply_for(R"({"a":"x","b":[1,{"c":null}]})")},
      {"non-ascii id stays UTF-8", R"({"id":"已停用\n"})", reply_for("\"已停用\\n\"")},
      {"cancellation with an id", R"({"id":4,"method":"notifications/cancelled","params":{}})",
       reply_for("4")},
      {"no method", R"({"id":5})", reply_for("5")},
      // Refused by the strict reader, still a request with an id.
      {"nested past the depth limit",
       R"({"id":6,"params":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}",
       reply_for("6")},
      {"key given twice", R"({"id":7,"params":{"a":1,"a":2}})", reply_for("7")},
      {"id given twice", R"({"id":8,"id":9})", ""},
  };
  expect_answered_lines(serve, cases);
}

// Lines are served in order, "\r\n" ends a line like "\n", skipped lines do
// not stop the loop, and a last line without a terminator is still served.
TEST(PlatformMcp, ServesEveryLineInOrderUntilEndOfInput) {
  const ProcessRun run = serve(
      "{\"id\":1}\r\n"
      "not json\n"
      "\n"
      "{\"method\":\"notifications/initialized\"}\r\n"
      "{\"id\":\"two\"}\n"
      "{\"id\":3}");
  EXPECT_EQ(run.stdout_text, reply_for("1") + reply_for("\"two\"") + reply_for("3"));
  EXPECT_EQ(run.exit_code, 0);

  std::string many;
  std::string expected;
  for (int i = 0; i < 2000; ++i) {
    many += "{\"id\":" + std::to_string(i) + "}\n";
    expected += reply_for(std::to_string(i));
  }
  const ProcessRun long_run = serve(many);
  EXPECT_EQ(long_run.stdout_text, expected);
  EXPECT_EQ(long_run.exit_code, 0);
}

// No input at all is a clean end.
TEST(PlatformMcp, ExitsCleanlyOnEmptyInput) {
  const ProcessRun run = serve("");
  EXPECT_EQ(run.stdout_text, "");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_FALSE(run.timed_out);
}

// A line of exactly 262,144 bytes is served; one byte more ends the mode with
// status 0 and nothing after it is answered.
TEST(PlatformMcp, ServesLinesUpToTheLimitAndStopsAtTheFirstLongerOne) {
  constexpr std::size_t kLimit = 262'144;
  const ProcessRun at_limit =
      serve(request_of_size(kLimit, "1") + "\n" + request_of_size(kLimit, "2") + "\r\n" + "{\"id\":3}\n");
  EXPECT_EQ(at_limit.stdout_text, reply_for("1") + reply_for("2") + reply_for("3"));
  EXPECT_EQ(at_limit.exit_code, 0);

  const ProcessRun over =
      serve("{\"id\":1}\n" + request_of_size(kLimit + 1, "2") + "\n" + "{\"id\":3}\n");
  EXPECT_EQ(over.stdout_text, reply_for("1"));
  EXPECT_EQ(over.exit_code, 0);

  // Not even a line end ever comes: the mode still stops by itself.
  const ProcessRun endless = serve("{\"id\":1}\n" + std::string(4 * kLimit, ' '));
  EXPECT_EQ(endless.stdout_text, reply_for("1"));
  EXPECT_EQ(endless.exit_code, 0);
}

// A line that is not UTF-8 ends the mode like the end of input.
TEST(PlatformMcp, StopsAtALineThatIsNotUtf8) {
  const ProcessRun run = serve("{\"id\":1}\n{\"id\":2,\"x\":\"\xc3\x28\"}\n{\"id\":3}\n");
  EXPECT_EQ(run.stdout_text, reply_for("1"));
  EXPECT_EQ(run.exit_code, 0);
}

// An id nested as deep as a line allows is echoed whole, not a crash.
TEST(PlatformMcp, EchoesDeeplyNestedId) {
  const std::string id = std::string(100'000, '[') + std::string(100'000, ']');
  const ProcessRun run = serve("{\"id\":" + id + "}\n");
  EXPECT_EQ(run.stdout_text, reply_for(id));
  EXPECT_EQ(run.exit_code, 0);
}

// A reply that cannot be written ends the mode with a failure status.
TEST(PlatformMcp, FailsWhenTheReplyCannotBeWritten) {
  ProcessOptions options;
  options.stdin_text = "{\"id\":1}\n{\"id\":2}\n";
  const ProcessRun run = testing::run_process(
      {"/bin/sh", "-c", "exec \"$0\" --platform-mcp >/dev/full", testing::zelqa_exe()}, options);
  EXPECT_NE(run.exit_code, 0);
  EXPECT_EQ(run.signal, 0);
}

}  // namespace
}  // namespace zelqa::toolserver

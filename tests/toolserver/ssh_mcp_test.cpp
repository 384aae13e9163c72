// The "--ssh-mcp" mode, driven through the built executable: framing, the
// protocol answers, and the end of the mode.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/run_process.h"
#include "testing/zelqa_exe.h"
#include "toolserver/mcp_silent_lines.h"

namespace zelqa::toolserver {
namespace {

using testing::ProcessOptions;
using testing::ProcessRun;

constexpr std::size_t kLimit = 8'388'608;

ProcessRun serve(const std::string& input) {
  ProcessOptions options;
  options.stdin_text = input;
  // The mode reads these; a test home keeps it away from any real account.
  options.env = {{"KAVREL_HOME", "/nonexistent/zelqa-test-home"},
                 {"KAVREL_SSH_NODE", std::nullopt},
                 {"KAVREL_SSH_SCRIPT", std::nullopt}};
  return testing::run_process({testing::zelqa_exe(), "--ssh-mcp"}, options);
}

std::string ping_reply(const std::string& id) {
  return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{}})";
}

// Reply lines in the order written; replies of concurrent requests may come in
// any order, so callers sort them.
std::vector<std::string> sorted_lines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(text.substr(at, end - at));
  std::sort(lines.begin(), lines.end());
  return lines;
}

// A ping padded with spaces inside the object to exactly `size` bytes.
std::string ping_of_size(std::size_t size, const std::string& id) {
  const std::string head = R"({"id":)" + id + R"(,"method":"ping")";
  return head + std::string(size - head.size() - 1, ' ') + "}";
}

// One line in, the exact reply out (or none): protocol answers, request keys
// echoed as written, and every message that gets no reply.
TEST(SshMcp, AnswersEachLineOrStaysSilent) {
  const std::string unknown_method = R"({"error":{"code":-32601,"message":"Unknown method"},"id":)";
  const std::vector<AnsweredLine> cases = {
      {"initialize", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"x":1}})",
       R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-06-18",)"
       R"("serverInfo":{"name":"Zelqa SSH","version":"1.0.0"}}})"
       "\n"},
      {"ping", R"({"jsonrpc":"2.0","id":2,"method":"ping"})", ping_reply("2") + "\n"},
      {"text id keeps its quotes", R"({"id":"7","method":"ping"})", ping_reply(R"("7")") + "\n"},
      {"float id", R"({"id":1.0,"method":"ping"})", ping_reply("1.0") + "\n"},
      {"null id", R"({"id":null,"method":"ping"})", ping_reply("null") + "\n"},
      {"nested id, compact and ordered",
       R"({"id" : { "b" : [1, {"c": null}], "a" : "x" }, "method":"ping"})",
       ping_reply(R"({"a":"x","b":[1,{"c":null}]})") + "\n"},
      {"unknown method", R"({"id":3,"method":"resources/list"})",
       unknown_method + R"(3,"jsonrpc":"2.0"})"
                        "\n"},
      {"method compared exactly", R"({"id":4,"method":"Ping"})",
       unknown_method + R"(4,"jsonrpc":"2.0"})"
                        "\n"},
      {"no method", R"({"id":5})",
       unknown_method + R"(5,"jsonrpc":"2.0"})"
                        "\n"},
      {"method not a text", R"({"id":6,"method":7})",
       unknown_method + R"(6,"jsonrpc":"2.0"})"
                        "\n"},
      {"cancellation with an id",
       R"({"id":8,"method":"notifications/cancelled","params":{"requestId":8}})", ""},
  };
  expect_answered_lines(serve, cases);
}

// A request that the strict reader refuses (nested deeper than 128 levels,
// a key given twice) is not run: it is answered at once with -32600 under its
// own id, however deep that id, and the line after it is served. A refused
// cancellation, and a line whose id cannot be told, get no reply.
TEST(SshMcp, AnswersRefusedRequestsWithAnErrorAndKeepsServing) {
  const auto nested = [](std::size_t levels) {
    return std::string(levels, '[') + std::string(levels, ']');
  };
  const std::string deep = nested(100'000);
  const auto refusal = [](const std::string& id, const std::string& reason) {
    return R"({"error":{"code":-32600,"message":"Invalid Request: )" + reason + R"("},"id":)" + id +
           R"(,"jsonrpc":"2.0"})";
  };
  const std::string too_deep = "nesting deeper than 128 levels";
  struct Case {
    const char* name;
    std::string line;
    std::string reply;  // empty: none
  };
  const std::vector<Case> cases = {
      {"deep tool arguments",
       R"({"id":1,"method":"tools/call","params":{"name":"execute","arguments":{"command":"true","description":)" +
           deep + "}}}",
       refusal("1", too_deep)},
      {"deep id", R"({"method":"ping","id":)" + deep + "}", refusal(deep, too_deep)},
      {"one level past the limit", R"({"id":"past","method":"ping","params":{"x":)" + nested(127) + "}}",
       refusal(R"("past")", too_deep)},
      {"at the limit", R"({"id":"at","method":"ping","params":{"x":)" + nested(126) + "}}",
       ping_reply(R"("at")")},
      {"key given twice", R"({"id":3,"method":"ping","params":{"a":1,"a":2}})",
       refusal("3", R"(duplicate key \"a\")")},
      {"deep cancellation",
       R"({"id":4,"method":"notifications/cancelled","params":{"requestId":)" + deep + "}}", ""},
      {"deep notification", R"({"method":"ping","params":)" + deep + "}", ""},
      {"id given twice", R"({"id":5,"id":6,"method":"ping","params":)" + deep + "}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessRun run = serve(c.line + "\n" + R"({"id":99,"method":"ping"})" + "\n");
    EXPECT_EQ(sorted_lines(run.stdout_text),
              sorted_lines((c.reply.empty() ? "" : c.reply + "\n") + ping_reply("99") + "\n"));
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.stderr_text, "");
  }
}

// Every line is served until the input ends: "\r\n" ends a line like "\n",
// skipped lines do not stop the loop, a last line without "\n" is served, and
// the mode then exits with status 0.
TEST(SshMcp, ServesEveryLineUntilEndOfInput) {
  const ProcessRun run = serve(
      "{\"id\":1,\"method\":\"ping\"}\r\n"
      "not json\n"
      "\n"
      "{\"method\":\"notifications/initialized\"}\r\n"
      "{\"id\":\"two\",\"method\":\"ping\"}\n"
      "{\"id\":3,\"method\":\"ping\"}");
  EXPECT_EQ(sorted_lines(run.stdout_text),
            sorted_lines(ping_reply("1") + "\n" + ping_reply(R"("two")") + "\n" + ping_reply("3") +
                         "\n"));
  EXPECT_EQ(run.exit_code, 0);

  const ProcessRun empty = serve("");
  EXPECT_EQ(empty.stdout_text, "");
  EXPECT_EQ(empty.exit_code, 0);
  EXPECT_FALSE(empty.timed_out);
}

// A line of exactly 8,388,608 bytes is served (with "\n" or "\r\n"); a line
// one byte longer, or one that is not UTF-8, ends the mode with status 0:
// what came before is answered, nothing after it is.
TEST(SshMcp, ServesLinesUpToTheLimitAndStopsAtARefusedLine) {
  const ProcessRun at_limit =
      serve(ping_of_size(kLimit, "1") + "\n" + ping_of_size(kLimit, "2") + "\r\n" +
            R"({"id":3,"method":"ping"})"
            "\n");
  EXPECT_EQ(sorted_lines(at_limit.stdout_text),
            sorted_lines(ping_reply("1") + "\n" + ping_reply("2") + "\n" + ping_reply("3") + "\n"));
  EXPECT_EQ(at_limit.exit_code, 0);

  struct Case {
    const char* name;
    std::string refused;
  };
  const std::vector<Case> cases = {
      {"one byte over the limit", ping_of_size(kLimit + 1, "2")},
      {"far over the limit", ping_of_size(3 * kLimit, "2")},
      {"not UTF-8", "{\"id\":2,\"method\":\"ping\",\"x\":\"\xff\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessRun run = serve(R"({"id":1,"method":"ping"})"
                                 "\n" +
                                 c.refused + "\n" +
                                 R"({"id":3,"method":"ping"})"
                                 "\n");
    EXPECT_EQ(run.stdout_text, ping_reply("1") + "\n");
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_FALSE(run.timed_out);
  }
}

// "tools/list" answers the whole catalogue in one reply, whatever its params
// hold (no paging).
TEST(SshMcp, ListsTheWholeCatalogue) {
  const ProcessRun run =
      serve(R"({"jsonrpc":"2.0","id":"l","method":"tools/list","params":{"cursor":"x"}})"
            "\n");
  ASSERT_EQ(run.exit_code, 0);
  const auto golden = nlohmann::json::parse(
      testing::read_text(testing::source_path("tests/toolserver/data/ssh_tool_catalogue.json")));
  EXPECT_EQ(run.stdout_text,
            nlohmann::json({{"id", "l"}, {"jsonrpc", "2.0"}, {"result", golden}}).dump() + "\n");
}

}  // namespace
}  // namespace zelqa::toolserver

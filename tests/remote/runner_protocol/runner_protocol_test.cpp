// The desktop's side of the runner protocol over scripted replies: what one
// reply answers, when the runner is installed (once) and the request sent
// again (once), and which lane and time-out each operation travels with.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/base64.h"
#include "remote/compute/runner_request.h"
#include "testing/matchers.h"

namespace zelqa::remote::compute {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const RunnerBuild kBuild{.sha256 = std::string(64, 'a'), .compressed = "H4sIAAAA"};
constexpr char kRuntime[] =
    "zelqa_find_python() { :; }\nzelqa_prepare_python() { :; }\nzelqa_install_runtime() ( : )\n";

json reply(json code, json out, json err) {
  json value = {{"stdout", std::move(out)}, {"stderr", std::move(err)}};
  if (!code.is_null()) value["exitCode"] = std::move(code);
  return value;
}
const json kMissing = reply(78, "", "ZELQA_RUNNER_MISSING\n");
const json kInstalled = reply(0, "", "");

// Answers the scripted replies in turn and keeps what was sent.
struct ScriptedServer {
  std::deque<base::Result<json>> replies;
  std::vector<connection::ServerRequest> sent;
  RunnerSend send() {
    return [this](const connection::ServerRequest& request) -> base::Result<json> {
      sent.push_back(request);
      if (replies.empty()) return base::fail("no more replies");
      auto next = std::move(replies.front());
      replies.pop_front();
      return next;
    };
  }
};

void expect_answer(const base::Result<json>& actual, const base::Result<json>& expected) {
  if (expected)
    EXPECT_THAT(actual, testing::HoldsValue(*expected));
  else
    EXPECT_THAT(actual, testing::FailsWith(expected.error().message));
}

base::Result<json> run(ScriptedServer& server, const std::string& action = "jobs") {
  const RunnerLinks links{.send = server.send(),
                          .build = [] { return base::Result<RunnerBuild>(kBuild); },
                          .runtime_text = kRuntime};
  return call_runner(links, "srv", {.action = action, .body = {{"k", 1}}, .account_ref = "ab"});
}

// `levels` arrays, one inside the other.
std::string nested(std::size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

// One reply of the request script and what the operation answers. An answer
// is read with the depth limit: one nested past it, wherever, is invalid
// and never reaches the callers, which copy and write it recursively.
TEST(RunnerProtocol, AnswersEachReplyOfTheRequestScript) {
  struct Case {
    std::string name;
    json reply;
    base::Result<json> answer;
  };
  const std::vector<Case> cases = {
      {"result", reply(0, "{\"result\":{\"id\":\"t1\"}}\n", ""), json{{"id", "t1"}}},
      {"null result", reply(0, "{\"result\":null}", ""), json(nullptr)},
      {"no result", reply(0, "{}", ""), json(nullptr)},
      {"runner error", reply(0, "{\"error\":\"Unsupported action\"}", ""),
       base::fail("Unsupported action")},
      {"error not a text", reply(0, "{\"error\":3,\"result\":1}", ""), json(1)},
      {"not JSON", reply(0, "Traceback", ""), base::fail(kRunnerResponseInvalidText)},
      {"not an object", reply(0, "[1]", ""), base::fail(kRunnerResponseInvalidText)},
      {"result at the depth limit", reply(0, "{\"result\":" + nested(127) + "}", ""),
       json::parse(nested(127))},
      {"result past the depth limit", reply(0, "{\"result\":" + nested(128) + "}", ""),
       base::fail(kRunnerResponseInvalidText)},
      {"result 100,000 levels deep", reply(0, "{\"result\":" + nested(100'000) + "}", ""),
       base::fail(kRunnerResponseInvalidText)},
      {"deep member beside an error",
       reply(0, "{\"error\":\"x\",\"junk\":" + nested(100'000) + "}", ""),
       base::fail(kRunnerResponseInvalidText)},
      {"key given twice", reply(0, "{\"result\":1,\"result\":2}", ""),
       base::fail(kRunnerResponseInvalidText)},
      {"stdout missing", reply(0, nullptr, ""), base::fail(kRunnerResponseInvalidText)},
      {"exit 2, empty stderr", reply(2, "{\"result\":1}", ""), base::fail(kRunnerFailedText)},
      {"exit 2, stderr not a text", reply(2, "", 5),
       base::fail(std::string(kRunnerFailedText) + kRunnerFailedHint)},
      {"exit 1 with a report", reply(1, "", "boom"),
       base::fail(std::string(kRunnerFailedText) + "boom")},
      {"78 without the marker", reply(78, "", "other"),
       base::fail(std::string(kRunnerFailedText) + "other")},
      {"no exit code", reply(nullptr, "{\"result\":1}", "killed"),
       base::fail(std::string(kRunnerFailedText) + "killed")},
      {"exit code not an integer", reply("0", "{\"result\":1}", "x"),
       base::fail(std::string(kRunnerFailedText) + "x")},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.name);
    ScriptedServer server{.replies = {one.reply}};
    expect_answer(run(server), one.answer);
    EXPECT_EQ(server.sent.size(), 1u);
  }
}

// A missing runner is installed once and the same script sent once more;
// the retry's reply is the answer, also when it again reports the marker.
TEST(RunnerProtocol, InstallsAMissingRunnerOnceAndRetriesOnce) {
  ScriptedServer ok{.replies = {kMissing, kInstalled, reply(0, "{\"result\":7}", "")}};
  EXPECT_THAT(run(ok), testing::HoldsValue(json(7)));
  ASSERT_EQ(ok.sent.size(), 3u);
  EXPECT_EQ(ok.sent[2].command, ok.sent[0].command);
  EXPECT_THAT(ok.sent[1].command, HasSubstr("zelqa_prepare_python || exit 1\n"));
  EXPECT_THAT(ok.sent[1].command, HasSubstr("RUNNER = '" + kBuild.compressed + "'\n"));
  EXPECT_EQ(ok.sent[1].timeout_seconds, kRunnerInstallTimeoutSeconds);
  EXPECT_EQ(ok.sent[1].lane, connection::ServerLane::ordinary);
  for (const auto& sent : ok.sent) {
    EXPECT_EQ(sent.operation, "execute");
    EXPECT_EQ(sent.server_id, "srv");
    EXPECT_EQ(sent.actor, connection::RequestActor::application);
  }

  ScriptedServer again{.replies = {kMissing, kInstalled, kMissing}};
  EXPECT_THAT(run(again),
              testing::FailsWith(std::string(kRunnerFailedText) + "ZELQA_RUNNER_MISSING\n"));
  EXPECT_EQ(again.sent.size(), 3u);
}

// An install that fails ends the operation with the install's words; a
// failed request is the operation's error; nothing is sent after either.
TEST(RunnerProtocol, ReportsFailedInstallsAndRequests) {
  struct Case {
    std::string name;
    std::deque<base::Result<json>> replies;
    std::string text;
    std::size_t sent;
  };
  const std::vector<Case> cases = {
      {"install exits 1",
       {kMissing, reply(1, "", "no python")},
       std::string(kRunnerInstallFailedText) + "no python",
       2},
      {"install stderr not a text",
       {kMissing, reply(1, "", nullptr)},
       std::string(kRunnerInstallFailedText) + kRunnerInstallHint,
       2},
      {"install without exit code",
       {kMissing, reply(nullptr, "", "gone")},
       std::string(kRunnerInstallFailedText) + "gone",
       2},
      {"install request fails", {kMissing, base::fail("连接失败")}, "连接失败", 2},
      {"request fails", {base::fail("主机指纹不符")}, "主机指纹不符", 1},
      {"retry fails", {kMissing, kInstalled, base::fail("超时")}, "超时", 3},
  };
  for (const auto& one : cases) {
    SCOPED_TRACE(one.name);
    ScriptedServer server{.replies = one.replies};
    EXPECT_THAT(run(server), testing::FailsWith(one.text));
    EXPECT_EQ(server.sent.size(), one.sent);
  }
}

// Reads and stops ride the control lane with 30 s; "bootstrap" has 900 s;
// everything else the ordinary lane with 120 s.
TEST(RunnerProtocol, ChoosesLaneAndTimeOutPerOperation) {
  const std::vector<std::pair<std::string, RunnerRoute>> cases = {
      {"status", {connection::ServerLane::control, 30}},
      {"cancel", {connection::ServerLane::control, 30}},
      {"jobs", {connection::ServerLane::control, 30}},
      {"logs", {connection::ServerLane::control, 30}},
      {"audit", {connection::ServerLane::control, 30}},
      {"workflow_prepare_status", {connection::ServerLane::control, 30}},
      {"workflow_prepare_cancel", {connection::ServerLane::control, 30}},
      {"bootstrap", {connection::ServerLane::ordinary, 900}},
      {"submit", {connection::ServerLane::ordinary, 120}},
      {"workflow_prepare", {connection::ServerLane::ordinary, 120}},
      {"status ", {connection::ServerLane::ordinary, 120}},
  };
  for (const auto& [action, route] : cases) {
    SCOPED_TRACE(action);
    EXPECT_EQ(runner_route(action), route);
    ScriptedServer server{.replies = {reply(0, "{}", "")}};
    ASSERT_THAT(run(server, action), testing::Succeeds());
    EXPECT_EQ(server.sent.at(0).lane, route.lane);
    EXPECT_EQ(server.sent.at(0).timeout_seconds, route.timeout_seconds);
  }
}

// The request travels as base64 of its compact JSON in declaration order,
// inside a script that finds Python without the installer.
TEST(RunnerProtocol, RequestScriptCarriesTheRequestWithoutTheInstaller) {
  const RunnerRequest request{.action = "workflow_plan",
                              .body = {{"b", "数据"}, {"a", nullptr}},
                              .account_ref = "cd",
                              .actor = RunnerActor::agent};
  EXPECT_EQ(
      runner_request_json(request),
      R"({"action":"workflow_plan","body":{"a":null,"b":"数据"},"accountRef":"cd","actor":"agent"})");
  const std::string script = runner_request_script(kRuntime, kBuild.sha256, request);
  EXPECT_THAT(script,
              StartsWith("zelqa_find_python() { :; }\nzelqa_prepare_python() { :; }\n"
                         "if ! zelqa_find_python; then echo ZELQA_RUNNER_MISSING >&2; exit 78; fi\n"
                         "\"$ZELQA_PYTHON\" -I -S - <<'ZELQA_REQUEST'\n"));
  EXPECT_THAT(script, Not(HasSubstr("zelqa_install_runtime")));
  EXPECT_THAT(script,
              HasSubstr("REQUEST = '" + base::base64_encode(runner_request_json(request)) + "'\n"));
  EXPECT_THAT(script, HasSubstr("ORIGIN = ''\n"));
  EXPECT_THAT(script, HasSubstr("\nZELQA_REQUEST\nzelqa_status=$?\n"));
  EXPECT_EQ(runtime_without_installer("no installer here"), "no installer here");
}

}  // namespace
}  // namespace zelqa::remote::compute

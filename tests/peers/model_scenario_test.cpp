// The scripted conversations of the test hub's model: which step a request's
// history leads to, how earlier results fill the later arguments, and how a
// fixture that went wrong says so instead of carrying on.
#include "peers/model_scenario.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "net/http_client.h"
#include "peers/hub_model_service.h"
#include "peers/test_hub.h"
#include "testing/matchers.h"

namespace zelqa::peers {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Raw string literals cannot refer to this constant, so the fixtures below repeat its text. The
// copies must match character for character: a conversation belongs to a scenario by its first
// user message, and a mismatch makes answer() return nothing.
constexpr char kPrompt[] = "在我的服务器上看看";

// The function-local static parses the fixture on first use and then hands out the same const
// object. Tests can share it because answer() is const and works out the step from the request it
// is given, so no test leaves progress behind for the next.
const ModelScenario& scenario() {
  // The steps cover the different ways a mark is used: alone in an argument (`timeoutSeconds`
  // becomes the number 4), inside a nested list (`labels`), and within a sentence (`say`).
  // `servers` has no arguments, so an empty object is expected, and `load` has no `say`, so its
  // text is empty. Two plain answers in a row, `told` and `after`, show that a turn ends between
  // them. Renaming a step also changes its call id and the marks that name it.
  static const ModelScenario parsed = base::must(ModelScenario::parse(R"({
    "prompt": "在我的服务器上看看",
    "note": "a comment is allowed anywhere",
    "steps": [
      {"name": "servers", "say": "先列出服务器。", "call": {"tool": "list_servers"}, "expect": ["\"id\""]},
      {"name": "load", "call": {"tool": "get_resources", "arguments": {"serverId": "{{servers:/0/id}}"}}},
      {"name": "run", "say": "在 {{servers:/0/name}} 上运行。",
       "call": {"tool": "execute", "arguments": {"serverId": "{{servers:/0/id}}", "command": "nproc",
                                                 "timeoutSeconds": "{{load:/cpu/count}}",
                                                 "labels": ["{{servers:/0/name}}", 3]}}},
      {"name": "told", "say": "输出：{{run:/stdout}}"},
      {"name": "after", "say": "好的，继续。"}
    ]})"),
                                                 "the scenario reads");
  return parsed;
}

// Builds the `tools` list of a chat request with just the type and function name of each tool.
// Descriptions and parameter schemas are left out, since finding the tool for a step takes only
// its name.
json offered(std::initializer_list<const char*> names) {
  json tools = json::array();
  for (const char* name : names)
    tools.push_back({{"type", "function"}, {"function", {{"name", name}}}});
  return tools;
}

// The fixtures say `list_servers` while these names carry the server prefix, so requests using
// this default list also test that a bare name finds its prefixed tool and that the call goes out
// under the offered name.
const json kTools = offered({"mcp__kavrel_ssh__list_servers", "mcp__kavrel_ssh__get_resources",
                             "mcp__kavrel_ssh__execute"});

json user(const std::string& text) { return {{"role", "user"}, {"content", text}}; }
// `step` is the call id without `call_`, so a later poll is written as `tasks_2`. The arguments
// are a fixed "{}" and many histories pass "x" as the tool: a call is recognised by its id, and
// neither of the other two has to match the fixture. The explicit json::array keeps the single
// call a list.
json called(const std::string& step, const std::string& tool, const std::string& text = "") {
  return {{"role", "assistant"},
          {"content", text.empty() ? json(nullptr) : json(text)},
          {"tool_calls", json::array({{{"id", "call_" + step},
                                       {"type", "function"},
                                       {"function", {{"name", tool}, {"arguments", "{}"}}}}})}};
}
// A string goes in as it is, which lets a test supply an error message or broken JSON; anything
// else is dumped. The dump is compact, so a fixture text such as "state":"complete" must be
// written without a space after the colon to be found in it.
json result(const std::string& step, const json& value) {
  return {{"role", "tool"},
          {"tool_call_id", "call_" + step},
          {"content", value.is_string() ? value.get<std::string>() : value.dump()}};
}
json said(const std::string& text) { return {{"role", "assistant"}, {"content", text}}; }

// The system message comes first, so the scenario has to look for the first user message and not
// simply the first message. `messages` is taken by value, which is why its elements can be moved
// out without touching the caller's history.
json request(json messages, json tools = kTools) {
  json with_system = json::array({{{"role", "system"}, {"content", "persona"}}});
  for (auto& message : messages) with_system.push_back(std::move(message));
  return {{"model", kHubModelId},
          {"stream", true},
          {"messages", std::move(with_system)},
          {"tools", std::move(tools)}};
}

// These values feed the marks: /0/id gives "srv", /0/name gives "peer" and /cpu/count gives the
// number 4. The expected texts and arguments in the table below depend on them.
const json kServers = json::array({{{"id", "srv"}, {"name", "peer"}}});
const json kLoad = {{"cpu", {{"count", 4}}}, {"hostname", "node1"}};

// A request's history picks the step: the first one not shown done, its
// call under the name the agent offers, its marks filled from the results
// before it (a whole-text mark keeping the value's type); a call without a
// result is asked for again; a plain answer ends the turn until the next
// user message; after the last step the model says there is no more.
TEST(ModelScenario, TheHistoryPicksTheStepAndFillsItFromEarlierResults) {
  // Each history is a copy of the one before plus the next message, so the order of these
  // statements matters: a copy taken one line later would stand for a different moment of the
  // conversation.
  const json upto_run = json::array(
      {user(kPrompt), called("servers", "mcp__kavrel_ssh__list_servers", "先列出服务器。"),
       result("servers", kServers), called("load", "mcp__kavrel_ssh__get_resources"),
       result("load", kLoad)});
  json with_run = upto_run;
  with_run.push_back(called("run", "mcp__kavrel_ssh__execute"));
  // Copied between the call and its result, so `call_run` is present but unanswered. The step
  // therefore counts as not done, and the same call is expected again.
  json interrupted = with_run;
  with_run.push_back(result("run", json{{"stdout", "4\n"}, {"exitCode", 0}}));
  json told = with_run;
  // A plain step is recognised by its text after the marks are filled. {{run:/stdout}} is "4\n",
  // so the newline has to be here too, or `told` would still look undone.
  told.push_back(said("输出：4\n"));
  json asked_again = told;
  asked_again.push_back(user("然后呢？"));
  json all = asked_again;
  all.push_back(said("好的，继续。"));

  struct Case {
    const char* label;
    json messages;
    std::string text;
    std::string call_id;  // empty: a plain answer
    std::string tool;
    json arguments;
  };
  // For plain answers the tool and arguments are placeholders that the loop does not read. In the
  // nested braces, {"peer", 3} is a JSON array, while a list made up of string-keyed pairs such as
  // {{"serverId", "srv"}} is an object.
  const Case cases[] = {
      {"fresh", json::array({user(kPrompt)}), "先列出服务器。", "call_servers",
       "mcp__kavrel_ssh__list_servers", json::object()},
      {"after the list",
       json::array({user(kPrompt), called("servers", "x"), result("servers", kServers)}),
       "",
       "call_load",
       "mcp__kavrel_ssh__get_resources",
       {{"serverId", "srv"}}},
      {"after the load",
       upto_run,
       "在 peer 上运行。",
       "call_run",
       "mcp__kavrel_ssh__execute",
       {{"serverId", "srv"}, {"command", "nproc"}, {"timeoutSeconds", 4}, {"labels", {"peer", 3}}}},
      {"a call cut off before its result",
       interrupted,
       "在 peer 上运行。",
       "call_run",
       "mcp__kavrel_ssh__execute",
       {{"serverId", "srv"}, {"command", "nproc"}, {"timeoutSeconds", 4}, {"labels", {"peer", 3}}}},
      {"after the run", with_run, "输出：4\n", "", "", nullptr},
      {"the turn ended, the user speaks", asked_again, "好的，继续。", "", "", nullptr},
      {"every step done", all, std::string(kScenarioEndText), "", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto answer = scenario().answer(request(c.messages));
    // ASSERT leaves the whole test, not just this case, so the optional is not dereferenced when
    // empty. The EXPECT checks let the remaining cases run.
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->text, c.text);
    if (c.call_id.empty()) {
      EXPECT_TRUE(answer->calls.empty()) << answer->calls.dump();
      continue;
    }
    // The size is asserted before calls[0] is read, because indexing a const json array past its
    // end is undefined behaviour.
    ASSERT_EQ(answer->calls.size(), 1u) << answer->calls.dump();
    EXPECT_EQ(answer->calls[0]["id"], c.call_id);
    EXPECT_EQ(answer->calls[0]["name"], c.tool);
    // JSON equality tells types apart: a timeoutSeconds of "4" would not equal the expected 4.
    // This comparison is what proves that a whole-text mark keeps the number.
    EXPECT_EQ(answer->calls[0]["arguments"], c.arguments);
  }
}

// A polling step calls again, after its pause and under a new call id,
// until its latest result holds every "until" text; later marks read that
// latest result; a call cut off is asked for again under its own id; once
// the most calls are spent without the texts, the fixture is broken.
TEST(ModelScenario, APollingStepCallsAgainUntilItsResultHolds) {
  // With `most` at 3 the possible ids are call_tasks, call_tasks_2 and call_tasks_3. The step has
  // `until`, `failOn` and `expect` together, so the cases also settle which of them decides when a
  // result could concern more than one.
  const ModelScenario polling = base::must(ModelScenario::parse(R"({
    "prompt": "在我的服务器上看看",
    "steps": [
      {"name": "tasks", "say": "看看任务。", "call": {"tool": "task_list"},
       "repeat": {"until": ["\"state\":\"complete\""], "failOn": ["\"state\":\"failed\""],
                  "most": 3, "pauseMs": 1500},
       "expect": ["\"id\""]},
      {"name": "told", "say": "任务 {{tasks:/0/id}} 的状态：{{tasks:/0/state}}"}
    ]})"),
                                           "the polling scenario reads");
  const json tools = offered({"mcp__kavrel_ssh__task_list"});
  const json running = json::array({{{"id", "t1"}, {"state", "running"}}});
  const json complete = json::array({{{"id", "t1"}, {"state", "complete"}}});
  // Satisfies `until` but has no "id", so polling ends and the step then fails on its `expect`
  // text instead of on its call limit.
  const json no_id = json::array({{{"state", "complete"}}});
  const json failed = json::array({{{"id", "t1"}, {"state", "failed"}}});
  json first = json::array({user(kPrompt), called("tasks", "x"), result("tasks", running)});
  json second = first;
  second.push_back(called("tasks_2", "x"));
  // Taken after the second call and before its result. The expected answer reuses call_tasks_2, so
  // a call cut off does not use up another attempt number.
  json cut_off = second;
  second.push_back(result("tasks_2", running));
  json done = second;
  done.push_back(called("tasks_3", "x"));
  // `spent` and `done` share the same three calls and differ only in the last result. That
  // isolates the limit: a third result that holds completes the step, while one still running
  // breaks the fixture.
  json spent = done;
  done.push_back(result("tasks_3", complete));
  spent.push_back(result("tasks_3", running));
  json early = first;
  early.push_back(called("tasks_2", "x"));
  early.push_back(result("tasks_2", complete));
  // The failure arrives on the second of three allowed calls, so one is still left. The expected
  // answer is nevertheless the broken text, which shows that `failOn` is not outwaited.
  json gave_up = first;
  gave_up.push_back(called("tasks_2", "x"));
  gave_up.push_back(result("tasks_2", failed));
  json without_id = first;
  without_id.push_back(called("tasks_2", "x"));
  without_id.push_back(result("tasks_2", no_id));

  struct Case {
    const char* label;
    json messages;
    std::string text;
    std::string call_id;  // empty: a plain answer
    long pause_ms;
  };
  // The step's `say` is expected with each repeated call, not just the first. In the broken texts
  // the looked-for text is itself quoted and escaped, hence the doubled backslashes, and the
  // result is appended as it was dumped.
  const Case cases[] = {
      {"the first call, at once", json::array({user(kPrompt)}), "看看任务。", "call_tasks", 0},
      {"not yet: again after the pause", first, "看看任务。", "call_tasks_2", 1500},
      {"a repeat cut off is asked again", cut_off, "看看任务。", "call_tasks_2", 1500},
      {"the third and last call", second, "看看任务。", "call_tasks_3", 1500},
      {"held on the last call: the latest result fills the marks", done, "任务 t1 的状态：complete",
       "", 0},
      {"held early: no more calls", early, "任务 t1 的状态：complete", "", 0},
      {"every call spent", spent,
       std::string(kScenarioBrokenPrefix) +
           "the result of tasks still lacks \"\\\"state\\\":\\\"complete\\\"\" after 3 calls: " +
           running.dump(),
       "", 0},
      {"what is polled will not come", gave_up,
       std::string(kScenarioBrokenPrefix) +
           "the result of tasks holds \"\\\"state\\\":\\\"failed\\\"\": " + failed.dump(),
       "", 0},
      {"held, but its expectation fails", without_id,
       std::string(kScenarioBrokenPrefix) +
           "the result of tasks lacks \"\\\"id\\\"\": " + no_id.dump(),
       "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The default tool list has no task_list, so it must be passed here; otherwise the calls would
    // be answered with the text for a tool that is not offered.
    const auto answer = polling.answer(request(c.messages, tools));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->text, c.text);
    EXPECT_EQ(answer->delay.count(), c.pause_ms);
    if (c.call_id.empty()) {
      EXPECT_TRUE(answer->calls.empty()) << answer->calls.dump();
      continue;
    }
    ASSERT_EQ(answer->calls.size(), 1u) << answer->calls.dump();
    EXPECT_EQ(answer->calls[0]["id"], c.call_id);
    EXPECT_EQ(answer->calls[0]["name"], "mcp__kavrel_ssh__task_list");
  }
}

// Another conversation, or no conversation at all, is not the scenario's:
// the hub answers it as it would without one.
TEST(ModelScenario, LeavesOtherConversationsAlone) {
  // The second request does contain the prompt, but as a later user message, and so does not
  // belong to the scenario. The last two, an object without messages and a bare array, must give
  // nothing rather than throw.
  EXPECT_FALSE(scenario().answer(request(json::array({user("别的问题")}))).has_value());
  EXPECT_FALSE(
      scenario().answer(request(json::array({user("别的问题"), user(kPrompt)}))).has_value());
  EXPECT_FALSE(scenario().answer(json{{"model", kHubModelId}}).has_value());
  EXPECT_FALSE(scenario().answer(json::array()).has_value());
}

// A result without an expected text, a mark that leads nowhere and a tool
// the agent does not offer each end the turn with a text that says which
// step broke and why, never with a call built on a guess.
TEST(ModelScenario, SaysWhereAFixtureBroke) {
  // This text is not JSON either, but the missing "id" is what gets reported: the expected texts
  // are checked before a later step's mark needs the result parsed.
  const json refused =
      json::array({user(kPrompt), called("servers", "x"), result("servers", "没有已选择的服务器")});
  // The nested owner id is there on purpose. It puts the text "id" into the result, so `expect`
  // passes and the failure comes from the pointer /0/id, which finds no such member on the first
  // element.
  const json no_such_member =
      json::array({user(kPrompt), called("servers", "x"),
                   result("servers", json::array({{{"name", "peer"}, {"owner", {{"id", 1}}}}}))});
  // Contains "id" so that `expect` passes, then breaks off into text that is not JSON. The error
  // appears only when the `load` step reads its mark from this result.
  const json not_json = json::array(
      {user(kPrompt), called("servers", "x"), result("servers", "[{\"id\": 1} trailing")});
  struct Case {
    const char* label;
    json request;
    std::string says;
  };
  const Case cases[] = {
      {"an expected text missing", request(refused),
       R"(the result of servers lacks "\"id\"": 没有已选择的服务器)"},
      {"a pointer with nothing there", request(no_such_member), "has nothing at /0/id"},
      {"a result that is not JSON", request(not_json), "the result of servers is not JSON"},
      {"a tool not offered",
       request(json::array({user(kPrompt)}), offered({"mcp__kavrel_ssh__execute"})),
       "the step servers calls list_servers, which the agent does not offer"},
      {"no tools at all", request(json::array({user(kPrompt)}), json::array()),
       "which the agent does not offer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto answer = scenario().answer(c.request);
    ASSERT_TRUE(answer.has_value());
    EXPECT_THAT(answer->text, StartsWith(std::string(kScenarioBrokenPrefix)));
    EXPECT_THAT(answer->text, HasSubstr(c.says));
    EXPECT_TRUE(answer->calls.empty());
  }
}

// A call that failed on its way (its result holds a "retry" text) ends the
// turn with the step's words; once the user has spoken since, the model asks
// for the same call again, and a later result that holds what is expected
// carries the conversation on.
TEST(ModelScenario, AFailedCallIsToldAndRetriedWhenTheUserAsks) {
  // `run` has both `expect` and `retry`. The failed results below also lack "exitCode", so the
  // expected retry words show that `retry` is looked at before `expect`.
  const ModelScenario retrying = base::must(ModelScenario::parse(R"({
    "prompt": "在我的服务器上看看",
    "steps": [
      {"name": "run", "call": {"tool": "execute", "arguments": {"command": "nproc"}},
       "expect": ["exitCode"], "retry": {"on": ["tool call failed"], "say": "调用中断了。"}},
      {"name": "told", "say": "退出码 {{run:/exitCode}}"}
    ]})"),
                                            "the scenario reads");
  const json failed = json::array(
      {user(kPrompt), called("run", "x"), result("run", "tool call failed: Not connected")});
  // Both the model's words and a user message follow the failure. The user message is what allows
  // the call again; in `failed`, where it is absent, the retry words are given instead.
  json resent = failed;
  resent.push_back(said("调用中断了。"));
  resent.push_back(user("再试一次"));
  // A retry goes out under the same id, call_run, unlike a poll, which gets a numbered one. The
  // history then holds two results for one id, and the later one must count: its exitCode 0 fills
  // the mark as "退出码 0".
  json done = resent;
  done.push_back(called("run", "x"));
  done.push_back(result("run", json{{"exitCode", 0}}));
  // The user message lies before the second failure, so it cannot stand for permission to try a
  // third time. The model has to say its retry words again and wait for the user.
  json failed_again = resent;
  failed_again.push_back(called("run", "x"));
  failed_again.push_back(result("run", "tool call failed: Connection closed"));
  const json other_failure =
      json::array({user(kPrompt), called("run", "x"), result("run", "缺少执行命令")});
  struct Case {
    const char* label;
    json messages;
    std::string text;
    bool calls;
  };
  const Case cases[] = {
      {"failed, the user has not spoken", failed, "调用中断了。", false},
      {"failed, the user asked again", resent, "", true},
      {"the retried call answered", done, "退出码 0", false},
      {"the retried call failed too", failed_again, "调用中断了。", false},
      {"a failure the step does not retry", other_failure,
       std::string(kScenarioBrokenPrefix) + R"(the result of run lacks "exitCode": 缺少执行命令)",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto answer = retrying.answer(request(c.messages));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->text, c.text);
    ASSERT_EQ(answer->calls.size(), c.calls ? 1u : 0u) << answer->calls.dump();
    if (c.calls) {
      EXPECT_EQ(answer->calls[0]["id"], "call_run");
      EXPECT_EQ(answer->calls[0]["arguments"], json({{"command", "nproc"}}));
    }
  }
}

// A fixture is read strictly, and the error names the first bad field.
TEST(ModelScenario, ReadsFixturesStrictly) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Errors are matched as substrings, so an entry may give just the beginning. The repeated
  // `prompt` key needs a check of its own in the reader, since nlohmann::json by default accepts
  // duplicate keys. For `most`, the entries 0 and 10001 mark values refused at either end.
  const Case cases[] = {
      {R"([])", "the scenario is not an object"},
      {R"({"prompt": "p", "prompt": "q", "steps": []})", "the scenario is not JSON"},
      {R"({"steps": [{"name": "a", "say": "x"}]})", "prompt is not a text"},
      {R"({"prompt": "p", "steps": []})", "steps is not a list of steps"},
      {R"({"prompt": "p", "steps": [{"name": "a", "say": "x"}], "stpes": 1})",
       "the unknown key stpes"},
      {R"({"prompt": "p", "steps": [{"say": "x"}]})", "steps[0].name is not a text"},
      {R"({"prompt": "p", "steps": [{"name": "a", "say": "x", "cal": {}}]})",
       "steps[0] has the unknown key cal"},
      {R"({"prompt": "p", "steps": [{"name": "a"}]})",
       "steps[0] has neither a call nor a text to say"},
      {R"({"prompt": "p", "steps": [{"name": "a", "call": {"tool": ""}}]})",
       "steps[0].call.tool is not a text"},
      {R"({"prompt": "p", "steps": [{"name": "a", "call": {"tool": "t", "args": {}}}]})",
       "steps[0].call is not"},
      {R"({"prompt": "p", "steps": [{"name": "a", "call": {"tool": "t", "arguments": []}}]})",
       "steps[0].call.arguments is not an object"},
      {R"({"prompt": "p", "steps": [{"name": "a", "say": "x", "expect": ["y"]}]})",
       "steps[0].expect needs a call"},
      {R"({"prompt": "p", "steps": [{"name": "a", "call": {"tool": "t"}, "expect": [1]}]})",
       "steps[0].expect is not a list of texts"},
      {R"({"prompt": "p", "steps": [{"name": "a", "say": "x"}, {"name": "a", "say": "y"}]})",
       "the step name a is given twice"},
      {R"({"prompt": "p", "steps": [{"name": "a", "say": "x", "repeat": {"until": ["y"], "most": 2}}]})",
       "steps[0].repeat needs a call"},
      {R"({"prompt": "p", "steps": [{"name": "a", "call": {"tool": "t"}, "repeat": {"most": 2}}]})",
       "steps[0].repeat.until is not a list of texts"},
      {R"({"prompt": "p", "steps": [{"name": "a", "call": {"tool": "t"}, "repeat": {"until": [], "most": 2}}]})",
       "steps[0].repeat.until is not a list of texts"},
      {R"({"prompt": "p", "steps": [{"name": "a", "call": {"tool": "t"}, "repeat": {"until": ["y"]}}]})",
       "steps[0].repeat.most is not a count"},
      {R"({"prompt": "p", "steps": [{"name": "a", "call": {"tool": "t"}, "repeat": {"until": ["y"], "most": 0}}]})",
       "steps[0].repeat.most is not a count"},
      {R"({"prompt": "p", "steps": [{"name": "a", "call": {"tool": "t"}, "repeat": {"until": ["y"], "most": 10001}}]})",
       "steps[0].repeat.most is not a count"},
      {R"({"prompt": "p", "steps": [{"name": "a", "call": {"tool": "t"}, "repeat": {"until": ["y"], "most": 2, "pauseMs": -1}}]})",
       "steps[0].repeat.pauseMs is not a pause"},
      {R"({"prompt": "p", "steps": [{"name": "a", "call": {"tool": "t"}, "repeat": {"until": ["y"], "most": 2, "every": 1}}]})",
       "steps[0].repeat is not {until, failOn, most, pauseMs}"},
      {R"({"prompt": "p", "steps": [{"name": "a", "call": {"tool": "t"}, "repeat": {"until": ["y"], "failOn": "z", "most": 2}}]})",
       "steps[0].repeat.failOn is not a list of texts"},
      {R"({"prompt": "p", "steps": [{"name": "a", "say": "x", "retry": {"on": ["f"], "say": "s"}}]})",
       "steps[0].retry needs a call"},
      {R"({"prompt": "p", "steps": [{"name": "a", "call": {"tool": "t"}, "retry": {"on": []}}]})",
       "steps[0].retry is not {on: [texts], say: text}"},
      {R"({"prompt": "p", "steps": [{"name": "a", "call": {"tool": "t"}, "retry": {"on": [""], "say": "s"}}]})",
       "steps[0].retry is not {on: [texts], say: text}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_THAT(ModelScenario::parse(c.text), testing::FailsWith(HasSubstr(c.error)));
  }
}

// Over HTTP, the hub answers the scenario's conversation with the scenario,
// streamed as the agent asks or whole, and every other conversation with its
// own answer.
TEST(ModelScenario, TheHubAnswersItsConversationWithTheScenario) {
  auto hub = base::must(TestHub::start(), "a test hub");
  hub->add_account({"lin", "pass-word-1", "3b241101-e2bb-4255-8caf-4136c566a962", "user", {}});
  const std::string token = hub->issue_tokens("lin").token;
  hub->add_scenario(scenario());
  // Uses EXPECT because a fatal ASSERT returns void and would not compile in a lambda that returns
  // a string. A failed request gives an empty body, which then fails the caller's checks. The
  // lambda is bound to the first hub and its token.
  const auto ask = [&](const json& body) {
    net::HttpRequest post;
    post.method = "POST";
    post.url = hub->address() + std::string(kHubChatPath);
    post.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
    post.body = body.dump();
    post.use_proxy = false;
    auto answer = net::http_send(post);
    EXPECT_TRUE(answer.has_value()) << (answer ? "" : answer.error().message);
    return answer ? answer->body : std::string();
  };

  // The streamed body is a series of events and not one JSON document, so it is searched for
  // fragments, among them the closing [DONE] marker.
  const std::string stream = ask(request(json::array({user(kPrompt)})));
  EXPECT_THAT(stream, HasSubstr(R"("id":"call_servers")"));
  EXPECT_THAT(stream, HasSubstr(R"("name":"mcp__kavrel_ssh__list_servers")"));
  EXPECT_THAT(stream, HasSubstr(R"("finish_reason":"tool_calls")"));
  EXPECT_THAT(stream, HasSubstr("data: [DONE]"));

  json single = request(json::array({user(kPrompt)}));
  single["stream"] = false;
  // The last argument turns exceptions off: malformed or empty text yields a discarded value,
  // which is not an object, so the assertion below reports it instead of the test dying on a
  // throw.
  const json whole = json::parse(ask(single), nullptr, false);
  ASSERT_TRUE(whole.is_object());
  EXPECT_EQ(whole["choices"][0]["message"]["content"], "先列出服务器。");
  // On the wire the arguments are a string holding JSON, so the expected value is the text "{}"
  // and not an empty object as in ModelScenario::Answer.
  EXPECT_EQ(whole["choices"][0]["message"]["tool_calls"][0]["function"]["arguments"], "{}");
  EXPECT_EQ(whole["choices"][0]["finish_reason"], "tool_calls");

  // A polling step's pause holds the answer back.
  const ModelScenario polling = base::must(ModelScenario::parse(R"({
    "prompt": "在我的服务器上看看",
    "steps": [{"name": "tasks", "call": {"tool": "task_list"},
               "repeat": {"until": ["complete"], "most": 2, "pauseMs": 400}}]})"),
                                           "the polling scenario reads");
  // A separate hub is used because this scenario has the same prompt as the one already added to
  // the first, and the prompt is what ties a conversation to its scenario.
  auto paused_hub = base::must(TestHub::start(), "a test hub");
  paused_hub->add_account(
      {"lin", "pass-word-1", "3b241101-e2bb-4255-8caf-4136c566a962", "user", {}});
  const std::string paused_token = paused_hub->issue_tokens("lin").token;
  paused_hub->add_scenario(polling);
  net::HttpRequest again;
  again.method = "POST";
  again.url = paused_hub->address() + std::string(kHubChatPath);
  again.headers = {{"Authorization", "Bearer " + paused_token},
                   {"Content-Type", "application/json"}};
  // The history already holds one unfinished poll, so the answer is the second call, the first one
  // that has a pause. The tool is offered without a prefix here, which covers a fixture name that
  // equals the offered name.
  again.body =
      request(json::array({user(kPrompt), called("tasks", "x"), result("tasks", "running")}),
              offered({"task_list"}))
          .dump();
  again.use_proxy = false;
  // The clock starts before the request is sent, so the measured time includes the full 400 ms
  // pause. Only a lower bound is checked, as connection and scheduling add an unknown amount; a
  // steady clock is not disturbed by changes to the system time.
  const auto asked_at = std::chrono::steady_clock::now();
  const auto paused = net::http_send(again);
  ASSERT_TRUE(paused.has_value()) << paused.error().message;
  EXPECT_GE(std::chrono::steady_clock::now() - asked_at, std::chrono::milliseconds(400));
  EXPECT_THAT(paused->body, HasSubstr(R"("id":"call_tasks_2")"));

  // Sent to the first hub, which has a scenario loaded, to show that a conversation with another
  // opening still gets the hub's ordinary reply.
  json other = request(json::array({user("别的问题")}));
  other["stream"] = false;
  const json own = json::parse(ask(other), nullptr, false);
  ASSERT_TRUE(own.is_object());
  EXPECT_EQ(own["choices"][0]["message"]["content"], expected_reply_text("别的问题"));

  // A conversation whose request is over a mebibyte, as one grows with the
  // results of many polls, is read whole and answered.
  const std::string long_question(3u << 20, 'q');
  json long_one = request(json::array({user(long_question)}));
  long_one["stream"] = false;
  const json long_answer = json::parse(ask(long_one), nullptr, false);
  ASSERT_TRUE(long_answer.is_object());
  EXPECT_EQ(long_answer["choices"][0]["message"]["content"], expected_reply_text(long_question));
}

}  // namespace
}  // namespace zelqa::peers

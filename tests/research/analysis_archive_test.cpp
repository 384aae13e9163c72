// The analysis archive without a server or an agent: the relay's checks in
// their order and what it answers around the agent's call, the command's own
// refusals, the merge of a server's two sources, and which durable scopes a
// server request may name (found from the local records alone).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "account/account_context.h"
#include "command/command_test_support.h"
#include "os/memory_credential_store.h"
#include "remote/connection/servers.h"
#include "remote/connection/ssh_connection.h"
#include "remote/execution/execution_request.h"
#include "remote/transfers/personal_compute_command.h"
#include "research/analysis_archive.h"
#include "research/archive_export.h"
#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace zelqa::research {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::Eq;
using nlohmann::json;
using zelqa::testing::FailsWith;
using zelqa::testing::HoldsValue;

const std::string kToken(36, 't');

// Relay services that record each step and answer as the test says.
struct Recorded {
  std::vector<std::string> steps;
  std::vector<account::HubAccountRefs> refs = {{"a", "e"}, {"a", "e"}};
  base::Result<void> access = base::ok();
  base::Result<json> reply = json{{"ok", true}};
  json sent;

  ArchiveRelayServices services() {
    ArchiveRelayServices s;
    s.refs = [this]() -> base::Result<account::HubAccountRefs> {
      steps.push_back("refs");
      if (refs.empty()) return base::fail("UNAUTHORIZED: 账号已切换，请重新登录");
      auto next = refs.front();
      refs.erase(refs.begin());
      return next;
    };
    s.access = [this] {
      steps.push_back("access");
      return access;
    };
    s.rpc = [this](std::string_view method, json request) {
      steps.push_back(std::string(method));
      sent = std::move(request);
      return reply;
    };
    return s;
  }
};

// A refused request reaches neither the account nor the agent.
TEST(AnalysisArchiveRelay, RefusalsComeFirst) {
  // {"path":"<n times x>"} is n + 11 bytes; "中" is 3 bytes as UTF-8.
  const json at_limit{{"path", std::string(kArchiveBodyLimit - 11, 'x')}};
  const json over_limit{{"path", std::string(kArchiveBodyLimit - 10, 'x')}};
  const json wide_over{{"path", "中" + std::string(kArchiveBodyLimit - 13, 'x')}};
  ASSERT_EQ(at_limit.dump().size(), kArchiveBodyLimit);
  struct Case {
    std::string action;
    json body;
    std::string token;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"List", json::object(), kToken, "归档操作无效"},
      {"export", json::object(), kToken, "归档操作无效"},
      {"list", json::array(), kToken, "归档参数无效"},
      {"list", nullptr, kToken, "归档参数无效"},
      {"list", {{"projectId", "p"}}, kToken, "归档参数无效"},
      {"list", {{"action", "retry"}}, kToken, "归档参数无效"},
      {"list", {{"managementToken", kToken}}, kToken, "归档参数无效"},
      {"read", {{"paths", json::array()}}, kToken, "归档参数无效"},
      {"read", over_limit, kToken, "归档参数无效"},
      {"read", wide_over, kToken, "归档参数无效"},
      {"detail", json::object(), std::string(31, 't'), "分析归档尚未就绪，请稍后刷新"},
      {"detail", json::object(), "", "分析归档尚未就绪，请稍后刷新"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action + " " + c.body.dump().substr(0, 40));
    Recorded recorded;
    EXPECT_THAT(archive_dispatch(recorded.services(), c.token, c.action, c.body), FailsWith(Eq(c.error)));
    EXPECT_THAT(recorded.steps, ::testing::IsEmpty());
  }
  Recorded recorded;
  EXPECT_THAT(archive_dispatch(recorded.services(), kToken, "read", at_limit), HoldsValue(json{{"ok", true}}));
}

// The agent gets the body with the action and the token set by the relay,
// under the account checked before and after; its value comes back as it is.
TEST(AnalysisArchiveRelay, RelaysTheBodyAndTheAnswer) {
  const json body = {{"id", "a1"},         {"path", "out/x.txt"}, {"offset", 0},    {"limit", 10},
                     {"version", "1:2:3"}, {"workspace", "/w"},   {"sessionId", "s"}};
  const json answer = {{"ok", true}, {"data", "aGk="}, {"live", false}};
  for (const std::string action : {"list", "read", "retry", "files", "detail"}) {
    SCOPED_TRACE(action);
    Recorded recorded;
    recorded.reply = answer;
    EXPECT_THAT(archive_dispatch(recorded.services(), kToken, action, body), HoldsValue(answer));
    EXPECT_THAT(recorded.steps, ElementsAre("refs", "access", "zelqa-archive/request", "refs"));
    json expected = body;
    expected["action"] = action;
    expected["managementToken"] = kToken;
    EXPECT_EQ(recorded.sent, expected);
  }
}

// What each failure around the agent's call answers.
TEST(AnalysisArchiveRelay, AccountAndAgentFailures) {
  struct Case {
    std::string name;
    std::vector<account::HubAccountRefs> refs;
    base::Result<void> access;
    base::Result<json> reply;
    std::string error;
    std::vector<std::string> steps;
  };
  const base::Result<json> good = json{{"ok", true}, {"items", json::array({1})}};
  const std::vector<Case> cases = {
      {"not signed in", {}, base::ok(), good, "UNAUTHORIZED: 账号已切换，请重新登录", {"refs"}},
      {"access refused", {{"a", "e"}, {"a", "e"}}, base::fail("无权访问"), good, "无权访问", {"refs", "access"}},
      {"agent failed",
       {{"a", "e"}, {"a", "e"}},
       base::ok(),
       base::fail("rpc failed: boom"),
       "分析归档暂不可用，请稍后刷新",
       {"refs", "access", "zelqa-archive/request", "refs"}},
      {"signed in again",
       {{"a", "e"}, {"a", "e2"}},
       base::ok(),
       good,
       "登录账号已变化，请重新打开分析结果",
       {"refs", "access", "zelqa-archive/request", "refs"}},
      {"another account, agent failed too",
       {{"a", "e"}, {"b", "e"}},
       base::ok(),
       base::fail("x"),
       "登录账号已变化，请重新打开分析结果",
       {"refs", "access", "zelqa-archive/request", "refs"}},
      {"signed out meanwhile",
       {{"a", "e"}},
       base::ok(),
       good,
       "UNAUTHORIZED: 账号已切换，请重新登录",
       {"refs", "access", "zelqa-archive/request", "refs"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorded recorded;
    recorded.refs = c.refs;
    recorded.access = c.access;
    recorded.reply = c.reply;
    EXPECT_THAT(archive_dispatch(recorded.services(), kToken, "list", json::object()), FailsWith(Eq(c.error)));
    EXPECT_EQ(recorded.steps, c.steps);
  }
}

// The command as the page calls it: another view, an agent that is not
// running and a body that ends abnormally each have their own text, and
// nothing reaches the agent for them.
TEST(AnalysisArchiveCommand, CallersAndRefusals) {
  zelqa::testing::TempDir home;
  bool running = false;
  bool broken = false;
  int rpcs = 0;
  command::CommandTable table;
  register_analysis_archive_command(
      table, {.account = std::make_shared<account::AccountContext>(),
              .account_home = home.path(),
              .agent_url = [&]() -> base::Result<std::string> {
                if (!running) return base::fail("dsh 未运行");
                return std::string("http://127.0.0.1:9");
              },
              .management_token = [&]() -> std::string {
                if (broken) throw std::runtime_error("lost");
                return kToken;
              },
              .rpc = [&](const std::string&, std::string_view, json) -> base::Result<json> {
                ++rpcs;
                return json{{"ok", true}};
              }});
  struct Case {
    std::string view;
    bool running;
    bool broken;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"dsh", true, false, "仅分析结果界面可管理归档"},
      {"ui", false, false, "对话服务尚未就绪，请稍后刷新"},
      {"ui", true, true, "归档读取失败"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.view + " " + c.error);
    running = c.running;
    broken = c.broken;
    command::testing::Answers answers;
    table.dispatch(command::CommandCall{c.view, "analysis_archive",
                                        json{{"action", "list"}, {"body", json::object()}}, answers.responder()},
                   command::testing::inline_runner());
    EXPECT_THAT(answers.only(), FailsWith(Eq(c.error)));
  }
  EXPECT_EQ(rpcs, 0);
}

// Sources that record the bodies they were asked with.
struct Sources {
  base::Result<json> runner = json{{"ok", true}, {"items", json::array()}};
  base::Result<json> durable = json{{"ok", true}, {"items", json::array()}};
  std::vector<std::string> asked;

  ServerArchiveSources sources() {
    return {.runner =
                [this](const json& body) {
                  asked.push_back("runner " + body.dump());
                  return runner;
                },
            .durable =
                [this](const json& body) {
                  asked.push_back("durable " + body.dump());
                  return durable;
                }};
  }
};

// A "list" merges the runner's items and the durable executions', runner
// first, with each failure among the warnings; with no item left the
// warnings are the error.
TEST(ServerArchiveList, MergesBothSourcesWithTheirWarnings) {
  const json a = {{"id", "job-a"}, {"createdAt", 3}};
  const json b = {{"id", "ssh--s--b"}, {"createdAt", 5}};
  const json c = {{"id", "ssh--s--c"}, {"createdAt", 1}};
  struct Case {
    std::string name;
    base::Result<json> runner;
    base::Result<json> durable;
    base::Result<json> answer;
  };
  const std::vector<Case> cases = {
      {"both answer",
       json{{"ok", true}, {"items", {a}}},
       json{{"ok", true}, {"items", {b, c}}, {"warnings", {"部分 SSH 归档记录暂不可读"}}},
       json{{"ok", true}, {"items", {a, b, c}}, {"warnings", {"部分 SSH 归档记录暂不可读"}}}},
      {"server request fails",
       json{{"ok", true}, {"items", {a}}},
       base::fail("服务器执行归档暂不可读，请检查连接和任务状态"),
       json{{"ok", true}, {"items", {a}}, {"warnings", {"服务器执行归档暂不可读，请检查连接和任务状态"}}}},
      {"runner fails",
       base::fail("服务器不存在"),
       json{{"ok", true}, {"items", {b}}},
       json{{"ok", true}, {"items", {b}}, {"warnings", {"服务器不存在"}}}},
      {"both fail", base::fail("甲"), base::fail("乙"), base::fail("甲；乙")},
      {"empty with warnings",
       json{{"ok", true}, {"items", json::array()}, {"warnings", {"丙"}}},
       json{{"ok", true}, {"items", json::array()}},
       base::fail("丙")},
      {"empty", json{{"ok", true}, {"items", json::array()}}, json{{"ok", true}, {"items", json::array()}},
       json{{"ok", true}, {"items", json::array()}, {"warnings", json::array()}}},
      {"odd members are passed over",
       json{{"ok", true}, {"items", "many"}, {"warnings", {1, "丁"}}},
       json{{"ok", false}, {"error", "x"}},
       base::fail("丁")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sources sources{.runner = c.runner, .durable = c.durable};
    const json body = {{"action", "list"}, {"sessionId", "s"}, {"projectId", "p"}};
    const auto answer = list_archive(sources.sources(), body);
    if (c.answer) {
      EXPECT_THAT(answer, HoldsValue(*c.answer));
    } else {
      EXPECT_THAT(answer, FailsWith(Eq(c.answer.error().message)));
    }
    EXPECT_THAT(sources.asked, ElementsAre("runner " + body.dump(), "durable " + body.dump()));
  }
}

// Anything but a list goes to one source only: an "ssh--" id to the durable
// executions' archive, any other to the runner, answered unchanged.
TEST(ServerArchiveList, OtherActionsGoToOneSource) {
  struct Case {
    json body;
    std::string source;
  };
  const std::vector<Case> cases = {
      {{{"action", "read"}, {"id", "job-1"}, {"path", "output/a"}}, "runner"},
      {{{"action", "detail"}}, "runner"},
      {{{"action", "read"}, {"id", "ssh--" + std::string(64, 'a') + "--e1"}}, "durable"},
      {{{"action", "list"}, {"id", "ssh--x"}}, "durable"},
      {{{"action", "retry"}, {"id", "SSH--x"}}, "runner"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    Sources sources{.runner = json{{"who", "runner"}}, .durable = json{{"who", "durable"}}};
    EXPECT_THAT(list_archive(sources.sources(), c.body), HoldsValue(json{{"who", c.source}}));
    EXPECT_THAT(sources.asked, ElementsAre(c.source + " " + c.body.dump()));
  }
  Sources failing{.runner = base::fail("分析任务不存在")};
  EXPECT_THAT(list_archive(failing.sources(), {{"action", "files"}, {"id", "j"}}),
              FailsWith(Eq("分析任务不存在")));
}

// `personal_compute`'s action "analysis_archive" is answered by the merged
// list with the command's server and body; without it (nothing wired) the
// action stays the runner's own operation.
TEST(ServerArchiveList, PersonalComputeActionIsAnsweredByTheMergedList) {
  zelqa::testing::TempDir temp;
  os::MemoryCredentialStore store;
  remote::transfers::PersonalComputeServices services{
      .servers = std::make_shared<remote::connection::Servers>(
          remote::connection::ServersSetup{.home = temp.path() / "account", .store = &store}),
      .running = std::make_shared<remote::compute::RunningOperations>(),
      .export_archive = {},
      .list_archive = {}};
  const json body = {{"action", "list"}, {"sessionId", "s"}};
  // Not registered: the runner's operation fails before any connection.
  const std::string missing(remote::connection::kServerMissingText);
  EXPECT_THAT(remote::transfers::route_personal_compute_action(services, "srv", "analysis_archive", body),
              FailsWith(Eq(missing)));
  std::vector<json> asked;
  services.list_archive = [&](std::string_view server, const json& request) -> base::Result<json> {
    asked.push_back({std::string(server), request});
    return json{{"ok", true}, {"items", json::array()}, {"warnings", json::array()}};
  };
  EXPECT_THAT(remote::transfers::route_personal_compute_action(services, "srv", "analysis_archive", body),
              HoldsValue(json{{"ok", true}, {"items", json::array()}, {"warnings", json::array()}}));
  EXPECT_THAT(asked, ElementsAre(json{"srv", body}));
  // Other actions are not the archive's.
  EXPECT_THAT(remote::transfers::route_personal_compute_action(services, "srv", "jobs", json::object()),
              FailsWith(Eq(missing)));
  EXPECT_EQ(asked.size(), 1u);
}

// Which scope folders a request offers the server: only those whose records
// name the conversation (and project) asked for and whose name is the scope
// of their record; with none, a list is answered here without any server
// request (this server is not even registered, so any request would fail).
class DurableScopes : public ::testing::Test {
 protected:
  std::string scope_of(const std::string& session) const {
    return remote::execution::execution_scope(home_.string(), {.server_id = "srv", .session_id = session});
  }
  void record(const std::string& folder, const std::string& name, const std::string& content) {
    zelqa::testing::write_text(home_ / "ssh-executions" / folder / name, content);
  }
  base::Result<json> run(const json& body) { return analysis_archive_run(servers_, "srv", body); }

  zelqa::testing::TempDir temp_;
  fs::path home_ = temp_.path() / "account";
  os::MemoryCredentialStore store_;
  remote::connection::Servers servers_{remote::connection::ServersSetup{.home = home_, .store = &store_}};
};

TEST_F(DurableScopes, OnlyMatchingFoldersAreOffered) {
  const json empty_list = {{"items", json::array()}, {"ok", true}};
  const json list = {{"action", "list"}, {"sessionId", "s1"}};
  EXPECT_THAT(run(list), HoldsValue(empty_list));

  // Another conversation's record; a record under a folder not named by its
  // scope; a file that is no record; a folder that is a link.
  record(scope_of("s2"), "r.json", json{{"sessionId", "s2"}}.dump());
  record(std::string(64, 'a'), "r.json", json{{"sessionId", "s1"}}.dump());
  record(scope_of("s1") + "x", "r.json", json{{"sessionId", "s1"}}.dump());
  fs::create_directories(temp_.path() / "elsewhere");
  zelqa::testing::write_text(temp_.path() / "elsewhere" / "r.json", json{{"sessionId", "s1"}}.dump());
  fs::create_directory_symlink(temp_.path() / "elsewhere", home_ / "ssh-executions" / scope_of("s1"));
  EXPECT_THAT(run(list), HoldsValue(empty_list));
  fs::remove(home_ / "ssh-executions" / scope_of("s1"));
  record(scope_of("s1"), "a-broken.json", "{not json");
  record(scope_of("s1"), "b-array.json", "[1]");
  EXPECT_THAT(run(list), HoldsValue(empty_list));

  // A matching record: the request now goes to the server.
  record(scope_of("s1"), "c.json", json{{"sessionId", "s1"}, {"executionId", "e"}}.dump());
  const std::string missing(remote::connection::kServerMissingText);
  EXPECT_THAT(run(list), FailsWith(Eq(missing)));
  // Without a conversation every conversation's folder counts.
  EXPECT_THAT(run({{"action", "list"}}), FailsWith(Eq(missing)));
  // The project is that of the agent's conversation context ("unassigned"
  // while the agent lists no project).
  EXPECT_THAT(run({{"action", "list"}, {"sessionId", "s1"}, {"projectId", "p-1"}}), HoldsValue(empty_list));
  EXPECT_THAT(run({{"action", "list"}, {"sessionId", "s1"}, {"projectId", "unassigned"}}),
              FailsWith(Eq(missing)));
  // Only a list is answered here; any other action asks the server, which
  // refuses what no scope covers.
  EXPECT_THAT(run({{"action", "detail"}, {"sessionId", "s9"}, {"id", "ssh--x"}}), FailsWith(Eq(missing)));
}

}  // namespace
}  // namespace zelqa::research

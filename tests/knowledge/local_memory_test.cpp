// The local memory relay's checks, in their order, before anything reaches
// the account or the agent, and what it answers around the agent's call.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "knowledge/local_memory.h"
#include "testing/matchers.h"

namespace zelqa::knowledge {
namespace {

using ::testing::Eq;
using nlohmann::json;
using zelqa::testing::FailsWith;
using zelqa::testing::HoldsValue;

const std::string kToken(36, 't');

// Services that record each step and answer as the test says.
struct Recorded {
  std::vector<std::string> steps;
  std::vector<account::HubAccountRefs> refs = {{"a", "e"}, {"a", "e"}};
  base::Result<void> access = base::ok();
  base::Result<json> reply = json{{"ok", true}};
  json sent;

  LocalMemoryServices services() {
    LocalMemoryServices s;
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
    s.rpc = [this](std::string_view method, json params) {
      steps.push_back(std::string(method));
      sent = std::move(params);
      return reply;
    };
    return s;
  }
};

// Refused requests never reach the account check or the agent.
TEST(LocalMemoryRelay, ChecksComeFirstAndInOrder) {
  const std::string pad_name = "content";
  // {"content":"<n times x>"} is n + 14 bytes.
  const json at_limit{{pad_name, std::string(kLocalMemoryRequestLimit - 14, 'x')}};
  const json over_limit{{pad_name, std::string(kLocalMemoryRequestLimit - 13, 'x')}};
  ASSERT_EQ(at_limit.dump().size(), kLocalMemoryRequestLimit);
  struct Case {
    std::string action;
    json request;
    std::string token;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"List", json::array(), kToken, "不支持此记忆操作"},
      {"update", json::object(), kToken, "不支持此记忆操作"},
      {"list", json::array(), kToken, "记忆参数无效"},
      {"list", nullptr, "", "记忆参数无效"},
      {"save", "text", kToken, "记忆参数无效"},
      {"list", {{"projectid", "p"}}, kToken, "记忆参数无效或内容过长"},
      {"list", {{"managementToken", kToken}}, kToken, "记忆参数无效或内容过长"},
      {"save", over_limit, kToken, "记忆参数无效或内容过长"},
      {"state", json::object(), std::string(31, 't'), "本地记忆尚未就绪，请重新打开软件"},
      {"state", json::object(), "", "本地记忆尚未就绪，请重新打开软件"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action + " " + c.request.dump().substr(0, 40));
    Recorded recorded;
    EXPECT_THAT(local_memory_dispatch(recorded.services(), c.token, c.action, c.request), FailsWith(Eq(c.error)));
    EXPECT_THAT(recorded.steps, ::testing::IsEmpty());
  }

  Recorded recorded;
  EXPECT_THAT(local_memory_dispatch(recorded.services(), std::string(32, 't'), "save", at_limit),
              HoldsValue(Eq(json{{"ok", true}})));
  EXPECT_THAT(recorded.steps, ::testing::ElementsAre("refs", "access", "zelqa-memory/request", "refs"));
}

// Every allowed member passes unchecked, and the agent gets the action, the
// request and the token as one object; its answer comes back unchanged.
TEST(LocalMemoryRelay, RelaysTheRequestAndTheAnswer) {
  const json request{{"id", 1},          {"scope", "project"}, {"title", nullptr}, {"content", json::array()},
                     {"enabled", "yes"}, {"revision", 2},      {"projectId", "p"}, {"generation", -1}};
  Recorded recorded;
  recorded.reply = json{{"ok", true}, {"items", json::array()}, {"anything", "else"}};
  EXPECT_THAT(local_memory_dispatch(recorded.services(), kToken, "list", request), HoldsValue(Eq(*recorded.reply)));
  EXPECT_EQ(recorded.sent, (json{{"action", "list"}, {"managementToken", kToken}, {"request", request}}));
  Recorded empty;
  EXPECT_THAT(local_memory_dispatch(empty.services(), kToken, "state", json::object()), HoldsValue(Eq(json{{"ok", true}})));
}

// Around the call: the account's errors pass through, a failed call has one
// text, and a sign-in that changed during the call drops even a good answer.
TEST(LocalMemoryRelay, AccountAndAgentFailures) {
  {
    Recorded recorded;
    recorded.access = base::fail("AUTH_SERVICE_UNAVAILABLE: 认证服务暂不可用");
    EXPECT_THAT(local_memory_dispatch(recorded.services(), kToken, "state", json::object()),
                FailsWith(Eq("AUTH_SERVICE_UNAVAILABLE: 认证服务暂不可用")));
    EXPECT_THAT(recorded.steps, ::testing::ElementsAre("refs", "access"));
  }
  {
    Recorded recorded;
    recorded.refs.clear();
    EXPECT_THAT(local_memory_dispatch(recorded.services(), kToken, "state", json::object()),
                FailsWith(Eq("UNAUTHORIZED: 账号已切换，请重新登录")));
    EXPECT_THAT(recorded.steps, ::testing::ElementsAre("refs"));
  }
  {
    Recorded recorded;
    recorded.reply = base::fail("\"management token refused\"");
    EXPECT_THAT(local_memory_dispatch(recorded.services(), kToken, "state", json::object()),
                FailsWith(Eq("本地记忆暂不可用，请重试或重新打开软件")));
  }
  for (const account::HubAccountRefs& after :
       {account::HubAccountRefs{"b", "e"}, account::HubAccountRefs{"a", "f"}}) {
    Recorded recorded;
    recorded.refs[1] = after;
    EXPECT_THAT(local_memory_dispatch(recorded.services(), kToken, "save", json::object()),
                FailsWith(Eq("登录账号已变化，请重新打开用户记忆")));
    // Also when the call itself failed.
    Recorded failed;
    failed.refs[1] = after;
    failed.reply = base::fail("rpc failed");
    EXPECT_THAT(local_memory_dispatch(failed.services(), kToken, "save", json::object()),
                FailsWith(Eq("登录账号已变化，请重新打开用户记忆")));
  }
}

}  // namespace
}  // namespace zelqa::knowledge

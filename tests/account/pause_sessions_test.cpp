// The pause of running conversations before the account goes away, with the
// agent shell, the cloud questions and the stops as recorded stand-ins.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "account/account_context.h"
#include "account/lifecycle.h"
#include "account/recording_session_host.h"
#include "testing/matchers.h"

namespace zelqa::account {
namespace {

using ::testing::ElementsAre;
using ::testing::Eq;
using nlohmann::json;
using testing::FailsWith;
using testing::Succeeds;

using test::RecordingSessionHost;

// Each case has an account context of its own, so no pause report of an
// earlier case stands.
class PauseTest : public ::testing::Test {
 protected:
  AccountContext context_;
};

// With the agent stopped the report says all is saved, and a second pause
// answers the same report without stopping anything again.
TEST_F(PauseTest, StoppedAgentIsNothingToSaveAndIsNotAskedTwice) {
  RecordingSessionHost r;
  const json expected = {{"ok", true}, {"saved", true}, {"settled", true}, {"count", 0}};
  EXPECT_EQ(pause_running_sessions(context_, r), expected);
  EXPECT_THAT(r.calls(), ElementsAre("remote", "qa_cancel", "llm", "education", "dsh", "view", "qa_clear"));
  r.clear();
  EXPECT_EQ(pause_running_sessions(context_, r), expected);
  EXPECT_TRUE(r.calls().empty());
}

// An agent that answers "authPause" with ok false has only the remote link and
// the cloud questions stopped, and the next pause asks it again.
TEST_F(PauseTest, UnsavedAgentKeepsRunningAndIsAskedAgain) {
  RecordingSessionHost r;
  r.agent_url = "http://127.0.0.1:4100";
  r.pause_answer = json{{"ok", false}, {"saved", false}};
  EXPECT_EQ(pause_running_sessions(context_, r)["ok"], false);
  EXPECT_THAT(r.calls(), ElementsAre("remote", "authPause@http://127.0.0.1:4100", "qa_cancel", "qa_clear"));
  r.clear();
  r.pause_answer = json{{"ok", true}, {"saved", true}};
  EXPECT_EQ(pause_running_sessions(context_, r)["ok"], true);
  EXPECT_THAT(r.calls(), ElementsAre("remote", "authPause@http://127.0.0.1:4100", "qa_cancel", "llm", "education",
                                   "dsh", "view", "qa_clear"));
}

// A failed stop of the cloud questions turns any answer into one that is not
// saved, so the agent keeps running; an agent that cannot be asked is not ok.
TEST_F(PauseTest, FailedQuestionStopOrSilentAgentIsNotSaved) {
  struct Case {
    const char* name;
    base::Result<json> answer;
    bool qa_stops;
  };
  const std::vector<Case> cases = {
      {"questions did not stop", json{{"ok", true}, {"saved", true}}, false},
      {"answer not an object", json::array({1}), false},
      {"agent silent", base::fail("AGENT_UNAVAILABLE"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountContext context;
    RecordingSessionHost r;
    r.agent_url = "http://127.0.0.1:4100";
    r.pause_answer = c.answer;
    r.questions_stop = c.qa_stops;
    const json report = pause_running_sessions(context, r);
    EXPECT_EQ(report["ok"], false);
    EXPECT_EQ(report["saved"], false);
    EXPECT_EQ(r.count("dsh"), 0u);
  }
}

// The sign-out asks the user only when something runs or that cannot be told;
// a decline signs nobody out, and an unsaved pause refuses the sign-out.
TEST_F(PauseTest, LogoutConfirmation) {
  struct Case {
    const char* name;
    base::Result<json> active;
    bool qa_running;
    bool user_says_ok;
    bool asked;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {"nothing runs", json{{"sessionIds", json::array()}}, false, false, false, std::nullopt},
      {"a conversation runs, OK", json{{"sessionIds", {"s1"}}}, false, true, true, std::nullopt},
      {"a question runs, Cancel", json{{"sessionIds", json::array()}}, true, false, true, "已取消退出"},
      {"no sessionIds, Cancel", json::object(), false, false, true, "已取消退出"},
      {"agent error, OK", base::fail("AGENT_UNAVAILABLE"), false, true, true, "对话保存尚未确认，请稍后再退出"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AccountContext context;
    RecordingSessionHost r;
    r.agent_url = "http://127.0.0.1:4100";
    r.active_answer = c.active;
    r.questions_running = c.qa_running;
    // The agent that fails "authActive" fails "authPause" too.
    if (!c.active) r.pause_answer = c.active;
    r.user_says_ok = c.user_says_ok;
    const auto result = confirm_logout_dialog(context, r);
    EXPECT_EQ(r.count("confirm") == 1, c.asked);
    if (c.asked) {
      EXPECT_EQ(r.asked_title, "退出登录");
      EXPECT_EQ(r.asked_text, "有对话正在执行。退出登录将暂停任务并保存当前记录，是否继续？");
    }
    if (c.error) {
      EXPECT_THAT(result, FailsWith(Eq(*c.error)));
    } else {
      EXPECT_THAT(result, Succeeds());
    }
    if (c.asked && !c.user_says_ok) {
      EXPECT_EQ(r.count("remote"), 0u);
    }
  }
}

// Before an extended sign-in: no earlier pause or an ok one settles at once; an
// unsaved one is retried and its outcome decides.
TEST_F(PauseTest, EnsurePauseSettled) {
  RecordingSessionHost r;
  EXPECT_THAT(ensure_pause_settled(context_, r), Succeeds());
  EXPECT_TRUE(r.calls().empty());
  r.agent_url = "http://127.0.0.1:4100";
  r.pause_answer = json{{"ok", false}};
  static_cast<void>(pause_running_sessions(context_, r));
  EXPECT_THAT(ensure_pause_settled(context_, r), FailsWith(Eq("对话保存尚未确认，请稍后再登录")));
  r.pause_answer = json{{"ok", true}};
  EXPECT_THAT(ensure_pause_settled(context_, r), Succeeds());
}

}  // namespace
}  // namespace zelqa::account

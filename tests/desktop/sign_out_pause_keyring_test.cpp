// The sign-out's pause through the desktop's session host against the agent
// that `dsh_start` launched with its recovery plug-in: a running conversation
// is asked about, confirmed by the user, paused and the agent stopped; a pause
// the agent cannot confirm keeps it running and refuses the sign-out.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "account/lifecycle.h"
#include "agent/launch/dsh_start_fixture.h"
#include "desktop/service_stops.h"
#include "desktop/session_host.h"
#include "desktop/shell_cell.h"

namespace zelqa::desktop {
namespace {

using zelqa::testing::ScopedEnv;

class SignOutPauseTest : public agent::testing::DshStartFixture {
 protected:
  // Starts the agent with `switches`, then runs the sign-out's confirmation
  // and pause, the user answering the question with `user_says_ok`. With no
  // account session the question speaks the system's language.
  base::Result<void> sign_out_with(const std::string& switches, bool user_says_ok,
                                   const std::string& system_language = "zh_CN.UTF-8") {
    {
      ScopedEnv env({{"DSH_TEST_SWITCHES", switches}});
      const auto started = agent::launch::start_dsh(*services_);
      EXPECT_THAT(started, zelqa::testing::Succeeds());
    }
    EXPECT_EQ(runtime_->state(), "running");
    pid_ = runtime_->with_process_slot(
        [](const std::optional<os::Child>& child) { return child ? child->pid() : pid_t{-1}; });
    auto cell = std::make_shared<ShellCell>();
    cell->shell = &shell();
    DesktopSessionHost host(cell, std::make_shared<SessionCell>(),
                            std::make_shared<DesktopServiceStops>(cell, agent_), agent_);

    base::Result<void> outcome = base::ok();
    ScopedEnv language({{"LANGUAGE", system_language}});
    std::thread signing_out(
        [&] { outcome = account::confirm_logout_dialog(*account_context_, host); });
    const bool asked = zelqa::testing::eventually([&] {
      return harness_->on_main([&] { return backend_->message_dialogs_shown().size() == 1; });
    });
    if (asked) harness_->on_main([&] { backend_->answer_message_dialog(user_says_ok); });
    signing_out.join();
    EXPECT_TRUE(asked) << "the user was not asked";
    return outcome;
  }

  shell::MessageDialogOptions question() {
    return harness_->on_main([&] { return backend_->message_dialogs_shown().at(0); });
  }

  pid_t pid_ = -1;
};

TEST_F(SignOutPauseTest, RunningConversationIsPausedAndTheAgentStopped) {
  EXPECT_THAT(sign_out_with("running-session", true), zelqa::testing::Succeeds());
  EXPECT_EQ(question().title, "退出登录");
  EXPECT_EQ(question().text, "有对话正在执行。退出登录将暂停任务并保存当前记录，是否继续？");
  EXPECT_EQ(question().accept_label, "确定(_O)");
  EXPECT_EQ(question().cancel_label, "取消(_C)");
  EXPECT_EQ(runtime_->state(), "stopped");
  EXPECT_TRUE(agent::testing::process_ends(pid_));
}

// The question and its buttons speak the program's language.
TEST_F(SignOutPauseTest, QuestionInEnglish) {
  EXPECT_THAT(sign_out_with("running-session", false, "en_GB.UTF-8"),
              zelqa::testing::FailsWith("已取消退出"));
  EXPECT_EQ(question().title, "Sign out");
  EXPECT_EQ(question().text,
            "A conversation is running. Signing out pauses its task and saves the current record. "
            "Continue?");
  EXPECT_EQ(question().accept_label, "_OK");
  EXPECT_EQ(question().cancel_label, "_Cancel");
}

TEST_F(SignOutPauseTest, UnconfirmedPauseKeepsTheAgentAndRefuses) {
  EXPECT_THAT(sign_out_with("running-session,pause-fails", true),
              zelqa::testing::FailsWith("对话保存尚未确认，请稍后再退出"));
  EXPECT_EQ(runtime_->state(), "running");
  EXPECT_TRUE(agent::testing::process_runs(pid_));
}

TEST_F(SignOutPauseTest, DeclinedQuestionLeavesTheAgentRunning) {
  EXPECT_THAT(sign_out_with("running-session", false), zelqa::testing::FailsWith("已取消退出"));
  EXPECT_EQ(runtime_->state(), "running");
}

}  // namespace
}  // namespace zelqa::desktop

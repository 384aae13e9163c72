// The agent RPC command behind the command gate, with "lin" signed in at the
// test hub: the gate's access check is the only one a call runs, whatever
// the method.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "account/access_check_support.h"
#include "account/current_profile.h"
#include "account/session_store.h"
#include "agent/rpc/dsh_rpc.h"
#include "app/account_session.h"
#include "app/command_gate.h"
#include "app/paths.h"
#include "command/command_test_support.h"
#include "testing/file_opens.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace zelqa::agent::rpc {
namespace {

using nlohmann::json;

class DshRpcGateTest : public account::test::HubAccountFixture {
 protected:
  void SetUp() override {
    HubAccountFixture::SetUp();
    root_ = sign_in("lin");
    state_->paths = app::derive_app_paths(root_);
    app::create_app_folders(state_->paths);
    table_ = std::make_shared<command::CommandTable>();
    register_dsh_rpc_command(*table_,
                             {.runtime = std::make_shared<launch::DshRuntime>(launch::DshWatchTimings{}, clock_),
                              .company_llm = std::make_shared<bridge::CompanyLlmSlot>(bridge::CompanyLlmSettings{}),
                              .session = state_,
                              .current_profile_dir = account::current_profile_dir});
    gate_for(root_);
  }

  // The gate, checking the sign-in for `account_root`.
  void gate_for(const std::filesystem::path& account_root) {
    gate_.emplace(app::CommandGateSetup{
        .table = table_,
        .account = context_,
        .account_root = [account_root]() -> base::Result<std::filesystem::path> {
          return account_root;
        },
        .blocking = command::testing::inline_runner(),
    });
  }

  command::CommandAnswer call(const std::string& method, json payload) {
    command::testing::Answers answers;
    gate_->run(command::CommandCall{"ui",
                                    "dsh_rpc",
                                    {{"method", method}, {"payload", std::move(payload)}},
                                    answers.responder()});
    return answers.only();
  }

  zelqa::testing::TempDir temp_;
  std::filesystem::path root_;
  std::shared_ptr<app::AccountSession> state_ = std::make_shared<app::AccountSession>();
  std::shared_ptr<command::CommandTable> table_;
  std::optional<app::CommandGate> gate_;
};

// Each call checks the sign-in once: the gate checks it, and neither the
// methods that need a signed-in account nor the others check it again. Every
// check (a reused answer too) begins by reading the session stamp once.
TEST_F(DshRpcGateTest, OneAccessCheckPerCall) {
  ASSERT_TRUE(call("session.budget", {{"sessionId", "s-1"}}).has_value());
  struct Case {
    std::string method;
    json payload;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases{
      {"workflow.other", json::object(), "此对话操作未授权"},
      {"server.files", {{"sessionId", "s-1"}}, std::nullopt},
      {"session.knowledgeStatus", {{"sessionId", "s-1"}}, std::nullopt},
      {"session.reasoning", {{"sessionId", "s-1"}}, std::string(bridge::kCompanyLlmNotRunningText)},
      {"session.delete", {{"sessionId", "s-1"}}, "此对话操作未授权"},
      {"session.budget", {{"sessionId", "s-1"}}, std::nullopt},
  };
  zelqa::testing::FileOpens opens(home_.path() / "accounts");
  const std::string stamp(account::kSessionStampFileName);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    opens.take(stamp);
    const command::CommandAnswer answer = call(c.method, c.payload);
    if (c.error) {
      EXPECT_THAT(answer, zelqa::testing::FailsWith(*c.error));
    } else {
      EXPECT_TRUE(answer.has_value()) << answer.error().message;
    }
    EXPECT_EQ(opens.take(stamp), 1);
  }
}

// For another account's folder the gate's check refuses every method, those
// answered without the agent and those the allow-list refuses alike.
TEST_F(DshRpcGateTest, AnotherAccountsFolderIsRefusedByTheGate) {
  const std::filesystem::path other = temp_.path() / "another-account";
  std::filesystem::create_directories(other);
  gate_for(other);
  for (const std::string method :
       {"workflow.other", "server.files", "session.knowledgeStatus", "session.delete"}) {
    SCOPED_TRACE(method);
    EXPECT_THAT(call(method, {{"sessionId", "s-1"}}),
                zelqa::testing::FailsWith("UNAUTHORIZED: 账号已切换，请重新登录"));
  }
}

}  // namespace
}  // namespace zelqa::agent::rpc

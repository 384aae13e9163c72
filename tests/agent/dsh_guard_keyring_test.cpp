// The agent's readiness against the real account guard plug-in, which writes
// the nonce only after the real `zelqa --auth-check` has confirmed, against
// the test hub and a session in a real Secret Service, the signed-in account.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dsh_fixture.h"
#include "os/environment.h"
#include "peers/signed_in_account.h"

namespace zelqa::agent {
namespace {

using namespace std::chrono_literals;

using zelqa::testing::Succeeds;

class DshGuardTest : public testing::DshFixture {
 protected:
  void SetUp() override {
    auto account = peers::SignedInAccount::start();
    ASSERT_TRUE(account) << account.error().message;
    account_ = std::move(*account);
    DshFixture::SetUp();
  }

  void TearDown() override {
    DshFixture::TearDown();
    account_.reset();
  }

  std::unique_ptr<peers::SignedInAccount> account_;
};

// The guard's own answer makes the agent "running"; another nonce or the
// nonce with a line feed leaves it in "error" with the guard's text.
TEST_F(DshGuardTest, TheGuardDecides) {
  struct Row {
    const char* name;
    const char* switches;
    std::string state;
    std::optional<std::string> error;
  };
  const std::vector<Row> rows = {
      {"the guard answers", "", "running", std::nullopt},
      {"the guard writes another nonce", "guard=wrong", "error", kDshGuardNotLoadedText},
      {"the guard adds a line feed", "guard=newline", "error", kDshGuardNotLoadedText},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto start = start_stand_in({.switches = row.switches,
                                 .guard_plugin = true,
                                 .env = {{"ZELQA_AUTH_EXECUTABLE", zelqa::testing::zelqa_exe()},
                                         {"ZELQA_ACCOUNT_HOME", account_->home().string()},
                                         {"KAVREL_HOME", account_->profile().string()},
                                         {"DBUS_SESSION_BUS_ADDRESS", os::get_env("DBUS_SESSION_BUS_ADDRESS")}},
                                 .readiness_limit = 40s});
    ASSERT_THAT(start, Succeeds());
    const records::DshStatus status = read_dsh_status(*runtime_);
    EXPECT_EQ(status.state, row.state);
    EXPECT_EQ(status.error, row.error);
    EXPECT_EQ(status.url.has_value(), row.state == "running");
    EXPECT_THAT(status.log, ::testing::Contains("[auth-guard] account confirmed"));
    dsh_shutdown(runtime_, shell());
    ASSERT_TRUE(runtime_->wait_for_watchers(10s));
  }
}

}  // namespace
}  // namespace zelqa::agent

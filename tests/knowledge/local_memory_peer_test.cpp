// The local memory relay against the installed stand-in agent shell: what
// the pane saves through the relay is listed back from the agent's store,
// a foreign token gets the relay's own text, and a sign-in that changed
// during the call drops the agent's answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "account/account_context.h"
#include "agent/launch/dsh_fixture.h"
#include "agent/rpc/dsh_rpc_client.h"
#include "knowledge/local_memory.h"

namespace zelqa::knowledge {
namespace {

using ::testing::Eq;
using nlohmann::json;
using zelqa::testing::FailsWith;

class LocalMemoryRelayTest : public agent::testing::DshFixture {
 protected:
  void SetUp() override {
    DshFixture::SetUp();
    if (HasFatalFailure()) return;
    const auto started = start_stand_in(
        {.guard_file = [](const std::string& nonce) -> std::optional<std::string> { return nonce; }});
    ASSERT_THAT(started, zelqa::testing::Succeeds());
    const auto url = agent::rpc::running_dsh_url(*runtime_);
    ASSERT_THAT(url, zelqa::testing::Succeeds());
    url_ = *url;
  }

  // The relay to this agent; the account stays signed in unless `after`
  // names the references read after the call.
  LocalMemoryServices services(std::optional<account::HubAccountRefs> after = std::nullopt) {
    LocalMemoryServices s = local_memory_services(std::make_shared<account::AccountContext>(), paths_.root, url_);
    auto calls = std::make_shared<int>(0);
    s.refs = [calls, after]() -> base::Result<account::HubAccountRefs> {
      if (++*calls > 1 && after) return *after;
      return account::HubAccountRefs{"account", "epoch"};
    };
    s.access = [] { return base::ok(); };
    return s;
  }
  base::Result<json> relay(std::string_view action, const json& request,
                           std::optional<account::HubAccountRefs> after = std::nullopt) {
    return local_memory_dispatch(services(after), runtime_->memory_management_token(), action, request);
  }

  std::string url_;
};

// Saved through the relay, listed back through it, kept in the agent's home.
TEST_F(LocalMemoryRelayTest, SavesAndListsThroughTheAgent) {
  const auto saved = relay("save", {{"scope", "account"}, {"title", "偏好"}, {"content", "回答用中文"}});
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  ASSERT_EQ((*saved)["ok"], true) << saved->dump();
  const auto listed = relay("list", {{"scope", "account"}});
  ASSERT_TRUE(listed.has_value()) << listed.error().message;
  EXPECT_EQ((*listed)["items"], json::array({(*saved)["item"]}));
  EXPECT_EQ((*listed)["enabled"], true);
  EXPECT_TRUE(std::filesystem::exists(paths_.dsh_home / "local-memory.json"));

  const auto state = relay("state", json::object());
  ASSERT_TRUE(state.has_value()) << state.error().message;
  EXPECT_EQ((*state)["generation"], 0);
}

// The agent refuses a token that is not the runtime's; the relay answers its
// own text, not the agent's words.
TEST_F(LocalMemoryRelayTest, AForeignTokenIsRefused) {
  EXPECT_THAT(local_memory_dispatch(services(), std::string(36, 'f'), "state", json::object()),
              FailsWith(Eq(std::string(kLocalMemoryUnavailableText))));
}

// A reply that comes back after the sign-in changed is dropped, although the
// agent did the work.
TEST_F(LocalMemoryRelayTest, AReplyAfterAnAccountChangeIsDropped) {
  EXPECT_THAT(relay("save", {{"scope", "account"}, {"title", "t"}, {"content", "c"}},
                    account::HubAccountRefs{"another account", "epoch"}),
              FailsWith(Eq("登录账号已变化，请重新打开用户记忆")));
  const auto listed = relay("list", {{"scope", "account"}});
  ASSERT_TRUE(listed.has_value()) << listed.error().message;
  EXPECT_EQ((*listed)["items"].size(), 1u);
}

}  // namespace
}  // namespace zelqa::knowledge

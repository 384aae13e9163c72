// `check_updates` against a loopback registry (the test hub's scripted paths
// serve the package document) and `rozodezi_balance`.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/bridge/model_commands.h"
#include "command/command_test_support.h"
#include "peers/test_hub.h"
#include "testing/matchers.h"

namespace zelqa::agent::bridge {
namespace {

using ::testing::HasSubstr;
using ::zelqa::testing::FailsWith;
using ::zelqa::testing::HoldsValue;
using nlohmann::json;
using peers::HubReply;

// Each test gets its own loopback registry and a command table wired to it. A test first sets the
// stage through `registry_` scripts, `state_` or `installed_`, then runs a command by name with
// `call`, which returns its single answer for matching.
class CheckUpdatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto registry = peers::TestHub::start();
    ASSERT_TRUE(registry) << registry.error().message;
    registry_ = std::move(*registry);
    ModelCommandServices services;
    services.account = std::make_shared<account::AccountContext>();
    services.company_llm = std::make_shared<CompanyLlmSlot>(CompanyLlmSettings{});
    // The session is shared, not handed over, so a setting a test changes later through `state_`
    // reaches commands that are already registered.
    services.session = state_;
    services.bridge_events = [] { return CompanyLlmEvents{}; };
    // Captures the fixture itself; `table_` is declared last and so destroyed first, while
    // `installed_` still exists.
    services.installed_dsh_version = [this] { return installed_; };
    services.app_version = "2.0.1";
    services.npm_registry = registry_->address() + "/";
    register_model_commands(table_, std::move(services));
  }

  command::CommandAnswer call(std::string name) {
    command::testing::Answers answers;
    // The answer is read as soon as dispatch returns, so the work must finish inside this call; a
    // runner that put it off would leave nothing to read.
    table_.dispatch(command::CommandCall{"ui", std::move(name), json::object(), answers.responder()},
                    command::testing::inline_runner());
    return answers.only();
  }

  std::unique_ptr<peers::TestHub> registry_;
  std::shared_ptr<app::AccountSession> state_ = std::make_shared<app::AccountSession>();
  std::string installed_ = "1.4.0";
  command::CommandTable table_;
};

// The registry's `latest` tag against the installed version, compared as text.
TEST_F(CheckUpdatesTest, ComparesTheLatestTagAsText) {
  struct Case {
    const char* name;
    json document;
    const char* latest;
    bool outdated;
  };
  // Only equality counts, not order: "1.3.9" is older than the installed "1.4.0" yet outdated, and
  // so is "v1.4.0". Without a text tag the answer is "?", which differs from "1.4.0" too but must
  // not count as outdated.
  const Case cases[] = {
      {"same version", json{{"dist-tags", {{"latest", "1.4.0"}}}}, "1.4.0", false},
      {"newer", json{{"dist-tags", {{"latest", "1.5.0"}}}}, "1.5.0", true},
      {"older", json{{"dist-tags", {{"latest", "1.3.9"}}}}, "1.3.9", true},
      {"same but spelled otherwise", json{{"dist-tags", {{"latest", "v1.4.0"}}}}, "v1.4.0", true},
      {"no dist-tags", json{{"name", "@rozodezi-ai/dsh"}}, "?", false},
      {"latest not text", json{{"dist-tags", {{"latest", 15}}}}, "?", false},
      {"not an object", json::array({"1.5.0"}), "?", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    registry_->script("GET", "/@rozodezi-ai/dsh", HubReply::json(200, c.document));
    EXPECT_THAT(call("check_updates"),
                HoldsValue(json({{"app", {{"current", "2.0.1"}}},
                                 {"dsh", {{"current", "1.4.0"}, {"latest", c.latest}, {"outdated", c.outdated}}}})));
  }
  // Seven cases, seven requests: each call asks the registry afresh, with no cached answer and no
  // second try.
  EXPECT_EQ(registry_->count("/@rozodezi-ai/dsh"), std::size(cases));
}

// Failures of the registry answer the client's own description; offline mode
// asks nothing.
TEST_F(CheckUpdatesTest, FailuresAndOfflineMode) {
  registry_->script("GET", "/@rozodezi-ai/dsh", HubReply::json(404, json{{"error", "Not found"}}));
  EXPECT_THAT(call("check_updates"), FailsWith(HasSubstr("404")));
  // A 200 status alone is not enough; the body must also parse.
  registry_->script("GET", "/@rozodezi-ai/dsh", HubReply::text(200, "<html>", "text/html"));
  EXPECT_THAT(call("check_updates"), FailsWith(HasSubstr("not JSON")));
  registry_->script("GET", "/@rozodezi-ai/dsh", HubReply::dropped());
  auto dropped = call("check_updates");
  // Stops the test here on an unexpected success, since the next line reads the error.
  ASSERT_FALSE(dropped);
  EXPECT_FALSE(dropped.error().message.empty());

  // Forgets the requests made above, so the zero below speaks for the offline call alone.
  registry_->clear_requests();
  // The commands were registered in `SetUp`, so this passes only if the mode is read at call time.
  state_->update_settings([](auto& settings) { settings.mode = "offline"; });
  EXPECT_THAT(call("check_updates"), FailsWith("offline-mode"));
  EXPECT_EQ(registry_->requests().size(), 0u);
}

// The balance query is not offered by the company service.
TEST_F(CheckUpdatesTest, BalanceIsAlwaysRefused) {
  EXPECT_THAT(call("rozodezi_balance"), FailsWith("公司对话服务暂不提供余额查询"));
}

}  // namespace
}  // namespace zelqa::agent::bridge

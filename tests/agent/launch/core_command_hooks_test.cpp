#include "agent/launch/core_command_hooks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "agent/launch/agent_host.h"
#include "agent/launch/dsh_start.h"
#include "app/main_window.h"
#include "command/command_table.h"
#include "os/credential_store.h"
#include "os/environment.h"
#include "os/memory_credential_store.h"
#include "shell/headless_backend.h"
#include "shell/shell_harness.h"
#include "testing/matchers.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace zelqa::agent::launch {
namespace {

using zelqa::testing::HoldsValue;
using Json = nlohmann::json;

// The core's settings and credential commands wired to the agent host's real
// operations, on a headless window shell with window "main", as the desktop
// start-up registers them.
class CoreCommandHooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness_ = std::make_unique<zelqa::testing::ShellHarness>(
        zelqa::testing::headless_backend(backend_),
        [](shell::WindowShell&) {});
    ASSERT_EQ(harness_->error(), "");
    ASSERT_THAT(harness_->on_main([&] {
      return harness_->shell().create_window(
          {.label = "main", .title = "Zelqa", .inner_size = {800, 600}});
    }),
                zelqa::testing::Succeeds());

    std::filesystem::create_directories(temp_ / "root");
    std::filesystem::create_directories(temp_ / "dsh");
    std::filesystem::create_directories(temp_ / "workspace");
    state_ = std::make_shared<app::AccountSession>();
    state_->paths.root = temp_ / "root";
    state_->paths.dsh_home = temp_ / "dsh";
    state_->paths.workspace = temp_ / "workspace";
    store_ = std::make_shared<app::SettingsStore>(state_->paths.root, state_->paths.workspace,
                                                  credentials_);
    state_->set_settings(store_->settings_load());

    app::register_settings_commands(table_, state_, store_,
                                    agent_settings_operations(state_->paths, harness_->shell()));
    services_ = std::make_shared<DshStartServices>(DshStartServices{
        .session = state_,
        .agent = agent_,
        .account = std::make_shared<account::AccountContext>(),
        .shell = &harness_->shell(),
        .launch = std::make_shared<DshLaunchOptions>(),
    });
    app::register_credential_commands(table_, state_, agent_restart_operations(services_));
  }

  void TearDown() override { harness_->stop(); }

  command::CommandAnswer call(std::string name, Json args) {
    std::optional<command::CommandAnswer> answer;
    const command::TaskRunner in_place = [](std::move_only_function<void()> task) { task(); };
    table_.dispatch(
        command::CommandCall{"ui", std::move(name), std::move(args),
                         command::Responder([&](command::CommandAnswer a) { answer = std::move(a); })},
        in_place);
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(base::fail("no answer"));
  }

  std::string agent_settings() const {
    std::ifstream in(temp_ / "dsh" / "settings.yaml", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  // The scripts evaluated in view "dsh" so far, once the window thread ran
  // everything posted before.
  std::vector<std::string> dsh_scripts() {
    return harness_->on_main([&] {
      const auto& views = backend_->web_views();
      const auto it = views.find("dsh");
      return it == views.end() ? std::vector<std::string>{} : it->second.evaluated_scripts;
    });
  }

  zelqa::testing::TempDir temp_;
  std::unique_ptr<zelqa::testing::ShellHarness> harness_;
  shell::HeadlessBackend* backend_ = nullptr;
  os::MemoryCredentialStore credentials_;
  std::shared_ptr<app::AccountSession> state_;
  std::shared_ptr<AgentHost> agent_ = std::make_shared<AgentHost>();
  std::shared_ptr<DshStartServices> services_;
  std::shared_ptr<app::SettingsStore> store_;
  command::CommandTable table_;
};

// A changed language and theme reach the agent's "settings.yaml" and reload
// the agent's view, which takes the new theme's background at once (the
// system's look for "system"); an unchanged one does neither.
TEST_F(CoreCommandHooksTest, SettingsChangesReachTheAgent) {
  ASSERT_THAT(harness_->on_main([&] {
    return harness_->shell().add_web_view("main",
                                          {.label = "dsh",
                                           .url = "http://127.0.0.1:4000/",
                                           .background = app::kLightPageBackground});
  }),
              zelqa::testing::Succeeds());
  const auto background = [&] {
    return harness_->on_main([&] { return backend_->web_views().at("dsh").spec.background; });
  };

  ASSERT_THAT(call("settings_set", {{"patch", {{"language", "zh"}, {"theme", "dark"}}}}),
              HoldsValue(::testing::_));
  EXPECT_EQ(agent_settings(), "locale:\n  preference: zh\nui-theme:\n  preference: dark\n");
  EXPECT_THAT(dsh_scripts(), ::testing::ElementsAre("location.reload()"));
  EXPECT_EQ(background(), app::kDarkPageBackground);

  ASSERT_THAT(call("settings_set", {{"patch", {{"language", "zh"}, {"theme", "dark"}}}}),
              HoldsValue(::testing::_));
  EXPECT_THAT(dsh_scripts(), ::testing::ElementsAre("location.reload()"));

  ASSERT_THAT(call("settings_set", {{"patch", {{"language", "en"}}}}), HoldsValue(::testing::_));
  EXPECT_EQ(background(), app::kDarkPageBackground) << "a new language keeps the theme's background";

  struct Case {
    const char* theme;
    bool system_dark;
    shell::Color expected;
  };
  for (const Case& c : {Case{"light", true, app::kLightPageBackground},
                        Case{"system", true, app::kDarkPageBackground},
                        Case{"dark", false, app::kDarkPageBackground},
                        Case{"system", false, app::kLightPageBackground}}) {
    SCOPED_TRACE(std::string(c.theme) + (c.system_dark ? " on a dark system" : " on a light system"));
    harness_->on_main([&] {
      backend_->set_system_prefers_dark(c.system_dark);
      return true;
    });
    ASSERT_THAT(call("settings_set", {{"patch", {{"theme", c.theme}}}}), HoldsValue(::testing::_));
    EXPECT_EQ(background(), c.expected);
  }
}

// With the agent's view closed the file is still written and the answer is normal.
TEST_F(CoreCommandHooksTest, ThemeChangeWithoutAgentView) {
  const auto answer = call("settings_set", {{"patch", {{"theme", "light"}}}});
  ASSERT_THAT(answer, HoldsValue(::testing::_));
  EXPECT_EQ((*answer)["theme"], "light");
  EXPECT_EQ(agent_settings(), "ui-theme:\n  preference: light\n");
  EXPECT_TRUE(dsh_scripts().empty());
}

// With the agent stopped, credential_set stores the key and answers at once,
// and the agent stays stopped.
TEST_F(CoreCommandHooksTest, CredentialSetWithStoppedAgent) {
  EXPECT_THAT(call("credential_set", {{"key", "sk-0123456789abcdef"}}),
              HoldsValue(Json{{"hasKey", true}, {"masked", "sk-01\u2022\u2022\u2022\u2022cdef"}}));
  EXPECT_THAT(call("credential_get", Json::object()),
              HoldsValue(Json{{"hasKey", true}, {"masked", "sk-01\u2022\u2022\u2022\u2022cdef"}}));
  EXPECT_EQ(agent_->dsh()->state(), "stopped");
}

// A restart stops first (withdrawing the attention request on window
// "main"), then starts; without a signed-in account the start fails at the
// bridge's access check and the agent stays stopped.
TEST_F(CoreCommandHooksTest, RestartStopsThenStarts) {
  zelqa::testing::ScopedEnv home({{"ZELQA_ACCOUNT_HOME", (temp_ / "account-home").string()}});
  // Nobody is signed in: the hub session store is empty.
  os::set_credential_store(std::make_shared<os::MemoryCredentialStore>());
  harness_->shell().request_user_attention("main", shell::AttentionKind::Informational);
  ASSERT_TRUE(
      harness_->wait_until([&] { return backend_->windows().at("main").attention.has_value(); }));
  const auto restarted = restart_dsh(*services_);
  ASSERT_FALSE(restarted.has_value());
  EXPECT_THAT(restarted.error().message, ::testing::StartsWith("UNAUTHORIZED: "));
  EXPECT_TRUE(
      harness_->wait_until([&] { return !backend_->windows().at("main").attention.has_value(); }));
  EXPECT_EQ(agent_->dsh()->state(), "stopped");
}

}  // namespace
}  // namespace zelqa::agent::launch

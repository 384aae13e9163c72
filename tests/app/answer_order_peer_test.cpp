// What a page receives for record-shaped answers: the real window shell on the
// headless backend, the real settings and local commands (git_status runs the
// real git), and the bridge script text the view is given.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/invoke_handler.h"
#include "app/local_commands_harness.h"
#include "app/settings_commands.h"
#include "app/settings_store.h"
#include "command/command_shapes.h"
#include "os/memory_credential_store.h"
#include "shell/bridge_protocol.h"
#include "shell/headless_backend.h"
#include "shell/shell_harness.h"
#include "testing/matchers.h"
#include "testing/page_type_match.h"

namespace zelqa::app {
namespace {

using ::testing::ElementsAreArray;
using ::testing::StartsWith;
using OrderedJson = nlohmann::ordered_json;

constexpr std::string_view kDeliveryPrefix = "window.__zelqaBridge&&window.__zelqaBridge.receive(";

// The member names of an object, in the order the text lists them.
std::vector<std::string> keys_of(const OrderedJson& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

class AnswerOrderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_->paths = derive_app_paths(local_.temp().path() / "settings-account");
    create_app_folders(state_->paths);
    store_ = std::make_shared<SettingsStore>(state_->paths.root, state_->paths.workspace, credentials_);
    state_->set_settings(store_->settings_load());
    register_settings_commands(*settings_table_, state_, store_, {});

    harness_ = std::make_unique<zelqa::testing::ShellHarness>(
        zelqa::testing::headless_backend(backend_),
        [this](shell::WindowShell& shell) {
          shell.set_invoke_handler([this](std::string view, std::string name, nlohmann::json args,
                                          shell::Responder responder) {
            const command::CommandTable& table =
                settings_table_->has_entry(name) ? *settings_table_ : local_.table();
            table.dispatch(command::CommandCall{std::move(view), std::move(name), std::move(args),
                                                std::move(responder)},
                           command::testing::inline_runner());
          });
        });
    ASSERT_EQ(harness_->error(), "");
    ASSERT_THAT(harness_->on_main([&]() -> base::Result<void> {
      TRY(harness_->shell().create_window({.label = "main", .title = "Zelqa", .inner_size = {800, 600}}));
      return harness_->shell().add_web_view("main", {.label = "ui", .url = "zelqa://app/index.html"});
    }),
                zelqa::testing::Succeeds());
  }

  void TearDown() override { harness_.reset(); }

  // Calls `name` from view "ui" as its bridge script would, and returns the
  // JSON text of the message that answered it, exactly as the page gets it.
  std::string answer_text(std::int64_t id, const std::string& name, const nlohmann::json& args) {
    const std::string body = nlohmann::json{{"id", id}, {"cmd", name}}.dump() + "\n" + args.dump();
    harness_->on_main([&] { backend_->page_posts("ui", body); });
    std::optional<std::string> found;
    harness_->wait_until([&] {
      for (const std::string& script : backend_->web_views().at("ui").evaluated_scripts) {
        auto message = shell::decode_bridge_delivery_script(script);
        if (message && (*message)["kind"] == "answer" && (*message)["id"] == id) {
          found = script.substr(kDeliveryPrefix.size(), script.size() - kDeliveryPrefix.size() - 2);
          return true;
        }
      }
      return false;
    });
    return found.value_or("");
  }

  // The answer's value with its members in the text's order.
  OrderedJson answer_value(std::int64_t id, const std::string& name, const nlohmann::json& args) {
    const std::string text = answer_text(id, name, args);
    EXPECT_THAT(text, StartsWith(R"({"id":)" + std::to_string(id) + R"(,"kind":"answer","ok":true,"value":)"));
    const auto message = OrderedJson::parse(text, nullptr, false);
    if (message.is_discarded() || !message.contains("value")) return nullptr;
    return message["value"];
  }

  testing::LocalCommandsHarness local_;
  os::MemoryCredentialStore credentials_;
  std::shared_ptr<AccountSession> state_ = std::make_shared<AccountSession>();
  std::shared_ptr<SettingsStore> store_;
  std::shared_ptr<command::CommandTable> settings_table_ = std::make_shared<command::CommandTable>();
  shell::HeadlessBackend* backend_ = nullptr;
  std::unique_ptr<zelqa::testing::ShellHarness> harness_;
};

// Record answers reach the page with their members in the record's declared
// order (settings, their tool connections, git status), while an object built
// at run time (the application information) comes in ascending key order.
TEST_F(AnswerOrderTest, RecordsKeepTheirOrderRunTimeValuesAreSorted) {
  const std::vector<std::string> settings_keys = {
      "useChinaMirror", "workspace",     "onboarded",    "theme",            "language",
      "mode",           "offlineBaseUrl", "offlineModel", "offlineApiKey",    "remoteDshUrl",
      "platformUrl",    "currentProjectId", "ragflowUrl", "ragflowMode",      "imageBaseUrl",
      "imageApiKey",    "imageModel",    "mcpServers",   "demosSeeded"};
  const std::vector<std::string> tool_keys = {"name", "transport", "command", "args", "url", "env", "enabled"};

  const OrderedJson got = answer_value(1, "settings_get", nlohmann::json::object());
  EXPECT_THAT(keys_of(got), ElementsAreArray(settings_keys));

  const nlohmann::json patch = {{"mcpServers", {{{"name", "tools"}, {"command", "node"}, {"env", {{"B", "2"}, {"A", "1"}}}}}},
                                {"theme", "dark"}};
  const OrderedJson set = answer_value(2, "settings_set", {{"patch", patch}});
  EXPECT_THAT(keys_of(set), ElementsAreArray(settings_keys));
  EXPECT_EQ(set["theme"], "dark");
  ASSERT_EQ(set["mcpServers"].size(), 1u);
  EXPECT_THAT(keys_of(set["mcpServers"][0]), ElementsAreArray(tool_keys));
  // The environment is a map: its names in byte order.
  EXPECT_THAT(keys_of(set["mcpServers"][0]["env"]), ElementsAreArray({"A", "B"}));

  const OrderedJson git = answer_value(3, "git_status", {{"path", local_.temp().path().string()}});
  EXPECT_THAT(keys_of(git), ElementsAreArray({"available", "isRepo", "branch", "dirty", "lastCommit", "error"}));

  const OrderedJson info = answer_value(4, "app_info", nlohmann::json::object());
  const std::vector<std::string> info_keys = keys_of(info);
  ASSERT_GE(info_keys.size(), 2u);
  EXPECT_TRUE(std::ranges::is_sorted(info_keys)) << info.dump();
}

// The answers, as the page receives them, are of the types the commands
// declare (command/command_shapes.h), from which the front end's typed bridge
// is generated.
TEST_F(AnswerOrderTest, AnswersAreOfTheirDeclaredTypes) {
  const auto types = command::all_page_types();
  const struct {
    std::string name;
    nlohmann::json args;
  } calls[] = {
      {"settings_get", nlohmann::json::object()},
      {"settings_set",
       {{"patch",
         {{"theme", "dark"},
          {"mcpServers", {{{"name", "tools"}, {"command", "node"}, {"enabled", true}}}}}}}},
      {"app_info", nlohmann::json::object()},
  };
  std::int64_t id = 10;
  for (const auto& c : calls) {
    SCOPED_TRACE(c.name);
    const command::CommandShape* shape = command::find_command_shape(c.name);
    ASSERT_NE(shape, nullptr);
    EXPECT_EQ(zelqa::testing::page_type_mismatch(answer_value(++id, c.name, c.args), shape->answer,
                                                 types),
              "");
  }
}

}  // namespace
}  // namespace zelqa::app

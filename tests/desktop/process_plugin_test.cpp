#include "desktop/process_plugin.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/bridge_protocol.h"
#include "shell/headless_backend.h"
#include "shell/shell_harness.h"
#include "testing/matchers.h"

namespace zelqa::desktop {
namespace {

// A headless shell with the process plug-in and one view "ui".
class ProcessPluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness_ = std::make_unique<zelqa::testing::ShellHarness>(
        zelqa::testing::headless_backend(backend_),
        [](shell::WindowShell& shell) { process_plugin(shell); });
    ASSERT_EQ(harness_->error(), "");
    ASSERT_THAT(harness_->on_main([&]() -> base::Result<void> {
      TRY(harness_->shell().create_window({.label = "main", .title = "Zelqa", .inner_size = {800, 600}}));
      return harness_->shell().add_web_view("main", {.label = "ui", .url = "zelqa://app/index.html"});
    }),
                zelqa::testing::Succeeds());
  }

  // Posts "exit" with `args` from view "ui" and returns its answer message.
  nlohmann::json call_exit(std::int64_t id, const std::string& args) {
    const std::string body = nlohmann::json{{"id", id}, {"cmd", kProcessExitCommand}}.dump() + "\n" + args;
    harness_->on_main([&] { backend_->page_posts("ui", body); });
    std::optional<nlohmann::json> answer;
    harness_->wait_until([&] {
      for (const std::string& script : backend_->web_views().at("ui").evaluated_scripts) {
        auto message = shell::decode_bridge_delivery_script(script);
        if (message && (*message)["kind"] == "answer" && (*message)["id"] == id) {
          answer = *message;
          return true;
        }
      }
      return false;
    });
    return answer.value_or(nlohmann::json());
  }

  shell::HeadlessBackend* backend_ = nullptr;
  std::unique_ptr<zelqa::testing::ShellHarness> harness_;
};

// An exit code that is no 32-bit integer is refused with the command table's
// texts (the value as the mismatch describes it; a missing key by the
// command's short name) and ends nothing.
TEST_F(ProcessPluginTest, ExitCodeArgumentTexts) {
  const std::string prefix = "invalid args `code` for command `plugin:process|exit`: ";
  struct Case {
    std::string args;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {R"({"code":"7"})", "invalid type: string \"7\", expected i32"},
      {R"({"code":7.5})", "invalid type: floating point `7.5`, expected i32"},
      {R"({"code":null})", "invalid type: null, expected i32"},
      {R"({"code":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"code":-2147483649})", "invalid value: integer `-2147483649`, expected i32"},
      // Above the signed 64-bit range: out of range, never wrapped to a negative code.
      {R"({"code":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i32"},
      {R"({"code":18446744073709551615})", "invalid value: integer `18446744073709551615`, expected i32"},
      {R"({"code":18446744073709551617})", "invalid type: floating point `1.8446744073709552e+19`, expected i32"},
      {R"({})", "command exit missing required key code"},
  };
  std::int64_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const auto answer = call_exit(++id, c.args);
    EXPECT_EQ(answer["ok"], false);
    EXPECT_EQ(answer["value"], prefix + c.reason);
  }
  // Still running: the loop ends with the code of this stop, not of a refused call.
  EXPECT_EQ(harness_->stop(5), 5);
}

}  // namespace
}  // namespace zelqa::desktop

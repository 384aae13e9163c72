// The conversation export with the real GTK save dialog under a display
// (Xvfb): the user cancels it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "agent/launch/runtime.h"
#include "agent/view/session_commands.h"
#include "command/command_test_support.h"
#include "peers/test_hub.h"
#include "shell/gtk_module.h"
#include "shell/shell_harness.h"
#include "testing/gtk_dialogs.h"
#include "testing/matchers.h"

namespace zelqa::agent::view {
namespace {

using nlohmann::json;

std::vector<GtkWidget*> open_save_dialogs() {
  return zelqa::testing::open_file_choosers(GTK_FILE_CHOOSER_ACTION_SAVE);
}

// The save dialog suggests the archive's name; cancelled, the export answers
// null and asks the agent for nothing.
TEST(SessionExportGui, CancelledDialogAnswersNull) {
  zelqa::testing::ShellHarness harness([] { return shell::load_gtk_backend(); },
                                       [](shell::WindowShell&) {});
  ASSERT_EQ(harness.error(), "");
  auto agent = peers::TestHub::start();
  ASSERT_TRUE(agent) << agent.error().message;
  auto runtime = launch::new_dsh_runtime();
  runtime->replace_status(records::DshStatus{.state = "running", .url = (*agent)->address() + "/"});
  command::CommandTable table;
  register_session_commands(
      table, {.agent = std::make_shared<launch::AgentHost>(bridge::CompanyLlmSettings{}, runtime),
              .dsh_home = [] { return std::optional<std::filesystem::path>(); },
              .window_shell = [&] { return &harness.shell(); },
              .language = [] { return std::string("zh"); }});

  command::testing::Answers answers;
  table.dispatch(
      command::CommandCall{
          "ui", "session_export", {{"sessionId", "session-abcdef0123456"}}, answers.responder()},
      command::testing::inline_runner());
  ASSERT_TRUE(harness.wait_until([] { return open_save_dialogs().size() == 1; }));
  // The chooser takes the suggested name in over a few turns of the loop.
  std::string name;
  harness.wait_until([&] {
    name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(open_save_dialogs().front()));
    return name == "Zelqa-对话-session-abcd.zip";
  });
  EXPECT_EQ(name, "Zelqa-对话-session-abcd.zip");
  EXPECT_EQ(answers.count(), 0U);
  harness.on_main(
      [] { gtk_dialog_response(GTK_DIALOG(open_save_dialogs().front()), GTK_RESPONSE_CANCEL); });
  ASSERT_TRUE(answers.wait_for(1));
  EXPECT_THAT(answers.only(), zelqa::testing::HoldsValue(json(nullptr)));
  EXPECT_TRUE(harness.wait_until([] { return open_save_dialogs().empty(); }));
  EXPECT_EQ((*agent)->requests().size(), 0U);
}

}  // namespace
}  // namespace zelqa::agent::view

// The folder picker with the real GTK dialog under a display (Xvfb).
#include <gtk/gtk.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "local_commands_harness.h"
#include "shell/gtk_module.h"
#include "shell/shell_harness.h"
#include "testing/gtk_dialogs.h"
#include "testing/matchers.h"

namespace zelqa::app {
namespace {

using Json = nlohmann::json;

std::vector<GtkWidget*> open_folder_choosers() {
  return zelqa::testing::open_file_choosers(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
}

// A folder dialog that the user cancels answers null, and the dialog goes.
TEST(PickFolderGui, CancelledDialogAnswersNull) {
  zelqa::testing::ShellHarness harness([] { return shell::load_gtk_backend(); }, [](shell::WindowShell&) {});
  ASSERT_EQ(harness.error(), "");
  testing::LocalCommandsHarness commands;
  commands.set_shell(&harness.shell());
  commands.state().update_settings([&](auto& settings) { settings.language = "zh"; });

  command::testing::Answers answers;
  commands.table().dispatch(command::CommandCall{"ui", "pick_folder", Json::object(), answers.responder()},
                            command::testing::inline_runner());
  ASSERT_TRUE(harness.wait_until([] { return open_folder_choosers().size() == 1; }));
  EXPECT_EQ(answers.count(), 0u);
  harness.on_main([] {
    GtkWidget* dialog = open_folder_choosers().front();
    // The harness has no window "main": the dialog has no owner.
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), nullptr);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "选择文件夹");
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  });
  ASSERT_TRUE(answers.wait_for(1));
  EXPECT_THAT(answers.only(), zelqa::testing::HoldsValue(Json(nullptr)));
  EXPECT_TRUE(harness.wait_until([] { return open_folder_choosers().empty(); }));
}

// Over the main window, the dialog belongs to it (kept above it and modal),
// is titled in the user's language and shows the working folder first.
TEST(PickFolderGui, DialogBelongsToTheMainWindowAndOpensOnTheWorkingFolder) {
  zelqa::testing::ShellHarness harness([] { return shell::load_gtk_backend(); }, [](shell::WindowShell&) {});
  ASSERT_EQ(harness.error(), "");
  ASSERT_THAT(harness.on_main([&] { return harness.shell().create_window({"main", "Zelqa", {800, 600}, {}}); }),
              zelqa::testing::Succeeds());
  testing::LocalCommandsHarness commands;
  commands.set_shell(&harness.shell());
  const auto working = commands.temp() / "工作 folder";
  std::filesystem::create_directories(working);
  commands.state().update_settings([&](auto& settings) {
    settings.language = "en";
    settings.workspace = working.string();
  });

  command::testing::Answers answers;
  commands.table().dispatch(command::CommandCall{"ui", "pick_folder", Json::object(), answers.responder()},
                            command::testing::inline_runner());
  ASSERT_TRUE(harness.wait_until([] { return open_folder_choosers().size() == 1; }));
  // The chooser takes its folder in over a few turns of the loop.
  std::string shown;
  harness.wait_until([&] {
    char* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(open_folder_choosers().front()));
    shown = folder != nullptr ? folder : "";
    g_free(folder);
    return shown == working.string();
  });
  EXPECT_EQ(shown, working.string());
  harness.on_main([] {
    GtkWidget* dialog = open_folder_choosers().front();
    GtkWindow* owner = gtk_window_get_transient_for(GTK_WINDOW(dialog));
    ASSERT_NE(owner, nullptr);
    EXPECT_STREQ(gtk_window_get_title(owner), "Zelqa");
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Choose a folder");
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  });
  ASSERT_TRUE(answers.wait_for(1));
  EXPECT_THAT(answers.only(), zelqa::testing::HoldsValue(Json(nullptr)));
}

}  // namespace
}  // namespace zelqa::app

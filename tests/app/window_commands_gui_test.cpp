// The folder picker with the real GTK dialog under a display (Xvfb).
#include <gtk/gtk.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "local_commands_harness.h"
#include "shell/gtk_module.h"
#include "shell/shell_harness.h"
#include "testing/matchers.h"

namespace zelqa::app {
namespace {

using Json = nlohmann::json;

// The open folder choosers among the toplevel windows.
std::vector<GtkWidget*> open_folder_choosers() {
  std::vector<GtkWidget*> found;
  GList* toplevels = gtk_window_list_toplevels();
  for (GList* item = toplevels; item != nullptr; item = item->next) {
    auto* widget = GTK_WIDGET(item->data);
    if (GTK_IS_FILE_CHOOSER_DIALOG(widget) && gtk_widget_get_visible(widget) &&
        gtk_file_chooser_get_action(GTK_FILE_CHOOSER(widget)) == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER) {
      found.push_back(widget);
    }
  }
  g_list_free(toplevels);
  return found;
}

// A folder dialog that the user cancels answers null, and the dialog goes.
TEST(PickFolderGui, CancelledDialogAnswersNull) {
  zelqa::testing::ShellHarness harness([] { return shell::load_gtk_backend(); }, [](shell::WindowShell&) {});
  ASSERT_EQ(harness.error(), "");
  testing::LocalCommandsHarness commands;
  commands.set_shell(&harness.shell());

  command::testing::Answers answers;
  commands.table().dispatch(command::CommandCall{"ui", "pick_folder", Json::object(), answers.responder()},
                            command::testing::inline_runner());
  ASSERT_TRUE(harness.wait_until([] { return open_folder_choosers().size() == 1; }));
  EXPECT_EQ(answers.count(), 0u);
  harness.on_main([] {
    GtkWidget* dialog = open_folder_choosers().front();
    EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(dialog)), nullptr);
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  });
  ASSERT_TRUE(answers.wait_for(1));
  EXPECT_THAT(answers.only(), zelqa::testing::HoldsValue(Json(nullptr)));
  EXPECT_TRUE(harness.wait_until([] { return open_folder_choosers().empty(); }));
}

}  // namespace
}  // namespace zelqa::app

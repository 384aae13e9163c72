#include "app/window_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "shell/headless_backend.h"
#include "shell/shell_harness.h"
#include "local_commands_harness.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace zelqa::app {
namespace {

using zelqa::testing::HoldsValue;
using Json = nlohmann::json;

// The local commands over a headless window shell with window "main".
class WindowCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_ = std::make_unique<zelqa::testing::ShellHarness>(
        zelqa::testing::headless_backend(backend_),
        [](shell::WindowShell&) {});
    ASSERT_EQ(shell_->error(), "");
    ASSERT_THAT(shell_->on_main([&] { return shell_->shell().create_window({"main", "Zelqa", {1240, 720}, {}}); }),
                zelqa::testing::Succeeds());
    commands_.set_shell(&shell_->shell());
  }

  shell::HeadlessWindow main_window() {
    return shell_->on_main([&] { return backend_->windows().at("main"); });
  }
  bool has_main() {
    return shell_->on_main([&] { return backend_->windows().contains("main"); });
  }

  testing::LocalCommandsHarness commands_;
  shell::HeadlessBackend* backend_ = nullptr;
  std::unique_ptr<zelqa::testing::ShellHarness> shell_;
};

// "maximize" is a toggle: maximised by the first call, restored by the second,
// maximised again by the third; each answers null once done.
TEST_F(WindowCommandsTest, MaximizeToggles) {
  for (bool expected : {true, false, true}) {
    EXPECT_THAT(commands_.call("window_control", {{"action", "maximize"}}), HoldsValue(Json(nullptr)));
    EXPECT_EQ(main_window().maximized, expected);
  }
}

// "minimize" minimises; texts that are not exactly an action (other case,
// blanks, unknown words, the empty text) do nothing and answer null.
TEST_F(WindowCommandsTest, MinimizeAndUnknownActions) {
  for (const char* action : {"Maximize", "MINIMIZE", "close ", " close", "restore", "", "unmaximize"}) {
    SCOPED_TRACE(action);
    EXPECT_THAT(commands_.call("window_control", {{"action", action}}), HoldsValue(Json(nullptr)));
    const auto window = main_window();
    EXPECT_FALSE(window.maximized);
    EXPECT_FALSE(window.minimized);
  }
  EXPECT_THAT(commands_.call("window_control", {{"action", "minimize"}}), HoldsValue(Json(nullptr)));
  EXPECT_TRUE(main_window().minimized);
}

// "close" closes window "main" as its own button does; afterwards, with no
// window "main" left, every action still answers null. (A second window
// keeps the event loop running once "main" has gone.)
TEST_F(WindowCommandsTest, CloseAndMissingWindow) {
  ASSERT_THAT(shell_->on_main([&] { return shell_->shell().create_window({"other", "Other", {300, 200}, {}}); }),
              zelqa::testing::Succeeds());
  EXPECT_THAT(commands_.call("window_control", {{"action", "close"}}), HoldsValue(Json(nullptr)));
  EXPECT_FALSE(has_main());
  for (const char* action : {"maximize", "minimize", "close"}) {
    SCOPED_TRACE(action);
    EXPECT_THAT(commands_.call("window_control", {{"action", action}}), HoldsValue(Json(nullptr)));
  }
  const auto other = shell_->on_main([&] { return backend_->windows().at("other"); });
  EXPECT_FALSE(other.maximized);
  EXPECT_FALSE(other.minimized);
}

// `window_control` answers null on success; its argument is required.
TEST_F(WindowCommandsTest, AnswersNullAndRequiresItsAction) {
  EXPECT_THAT(commands_.call("window_control", {{"action", "maximize"}}), HoldsValue(Json(nullptr)));
  EXPECT_TRUE(main_window().maximized);
  EXPECT_THAT(commands_.call("window_control", Json::object()),
              zelqa::testing::FailsWith(
                  "invalid args `action` for command `window_control`: command window_control missing required key action"));
}

// The folder dialog belongs to window "main", has a title and opens on the
// working folder (no filters); a cancelled dialog answers null and a chosen
// folder its path.
TEST_F(WindowCommandsTest, PickFolderAnswersTheChoiceOrNull) {
  const auto working = commands_.temp() / "工作 目录";
  std::filesystem::create_directories(working);
  commands_.state().update_settings([&](auto& settings) {
    settings.workspace = working.string();
    settings.language = "zh";
  });
  command::testing::Answers answers;
  const auto call = [&](std::string tag) {
    commands_.table().dispatch(command::CommandCall{"dsh", "pick_folder", Json::object(), answers.responder(std::move(tag))},
                               command::testing::inline_runner());
  };
  call("cancelled");
  call("chosen");
  ASSERT_TRUE(shell_->wait_until([&] { return backend_->file_dialogs_shown().size() == 2; }));
  const auto shown = shell_->on_main([&] { return backend_->file_dialogs_shown(); });
  for (const auto& options : shown) {
    EXPECT_EQ(options.kind, shell::FileDialogKind::PickFolder);
    EXPECT_EQ(options.title, "选择文件夹");
    // The buttons speak the program's language, not the system's.
    EXPECT_EQ(options.accept_label, "选择(_S)");
    EXPECT_EQ(options.cancel_label, "取消(_C)");
    EXPECT_EQ(options.starting_dir, working);
    EXPECT_EQ(options.parent_window, "main");
    EXPECT_TRUE(options.filters.empty());
  }
  EXPECT_EQ(answers.count(), 0u) << "answered before the user chose";
  shell_->on_main([&] { return backend_->answer_file_dialog(std::nullopt); });
  shell_->on_main([&] {
    return backend_->answer_file_dialog(std::vector<std::filesystem::path>{"/home/user/项目 1"});
  });
  ASSERT_TRUE(answers.wait_for(2));
  const auto all = answers.all();
  EXPECT_EQ(all[0].first, "cancelled");
  EXPECT_THAT(all[0].second, HoldsValue(Json(nullptr)));
  EXPECT_EQ(all[1].first, "chosen");
  EXPECT_THAT(all[1].second, HoldsValue(Json("/home/user/项目 1")));
}

// A dialog that goes without an answer (the loop ended) still answers null,
// not the dropped-call error.
TEST_F(WindowCommandsTest, PickFolderDroppedDialogAnswersNull) {
  command::testing::Answers answers;
  commands_.table().dispatch(command::CommandCall{"ui", "pick_folder", Json::object(), answers.responder()},
                             command::testing::inline_runner());
  ASSERT_TRUE(shell_->wait_until([&] { return backend_->file_dialogs_shown().size() == 1; }));
  shell_->stop();
  shell_.reset();
  ASSERT_TRUE(answers.wait_for(1));
  EXPECT_THAT(answers.only(), HoldsValue(Json(nullptr)));
}

// The dialog's title follows the language setting, else the system's
// language, as the page decides its own.
TEST(FolderDialogStart, TitleInTheUsersLanguage) {
  struct Case {
    const char* setting;
    const char* system;
    const char* title;
  };
  for (const Case& c : {Case{"zh", "en_US.UTF-8", "选择文件夹"}, Case{"en", "zh_CN.UTF-8", "Choose a folder"},
                        Case{"system", "zh_CN.UTF-8", "选择文件夹"}, Case{"", "zh_TW", "选择文件夹"},
                        Case{"system", "de_DE.UTF-8", "Choose a folder"}, Case{"system", "", "Choose a folder"},
                        Case{"fr", "C", "Choose a folder"}}) {
    SCOPED_TRACE(std::string(c.setting) + " / " + c.system);
    EXPECT_EQ(folder_dialog_title(c.setting, c.system), c.title);
  }
}

// The system's dialogs word their buttons in the program's language, for
// each kind of dialog.
TEST(DialogButtons, InTheProgramsLanguage) {
  struct FileCase {
    shell::FileDialogKind kind;
    bool english;
    const char* accept;
    const char* cancel;
  };
  for (const FileCase& c :
       {FileCase{shell::FileDialogKind::PickFolder, true, "_Select", "_Cancel"},
        FileCase{shell::FileDialogKind::PickFolder, false, "选择(_S)", "取消(_C)"},
        FileCase{shell::FileDialogKind::PickFile, true, "_Open", "_Cancel"},
        FileCase{shell::FileDialogKind::PickFiles, false, "打开(_O)", "取消(_C)"},
        FileCase{shell::FileDialogKind::SaveFile, true, "_Save", "_Cancel"},
        FileCase{shell::FileDialogKind::SaveFile, false, "保存(_S)", "取消(_C)"}}) {
    SCOPED_TRACE(c.accept);
    shell::FileDialogOptions options;
    options.kind = c.kind;
    word_dialog_buttons(options, c.english);
    EXPECT_EQ(options.accept_label, c.accept);
    EXPECT_EQ(options.cancel_label, c.cancel);
  }
  struct MessageCase {
    shell::MessageButtons buttons;
    bool english;
    const char* accept;
    const char* cancel;
  };
  for (const MessageCase& c :
       {MessageCase{shell::MessageButtons::OkCancel, true, "_OK", "_Cancel"},
        MessageCase{shell::MessageButtons::OkCancel, false, "确定(_O)", "取消(_C)"},
        MessageCase{shell::MessageButtons::YesNo, true, "_Yes", "_No"},
        MessageCase{shell::MessageButtons::YesNo, false, "是(_Y)", "否(_N)"}}) {
    SCOPED_TRACE(c.accept);
    shell::MessageDialogOptions options;
    options.buttons = c.buttons;
    word_dialog_buttons(options, c.english);
    EXPECT_EQ(options.accept_label, c.accept);
    EXPECT_EQ(options.cancel_label, c.cancel);
  }
}

// The dialog opens on the working folder of the settings; when that is not a
// folder (gone, relative, empty), on the account's workspace folder; when
// neither is, where the toolkit chooses.
TEST(FolderDialogStart, OpensOnTheWorkingFolder) {
  zelqa::testing::TempDir temp;
  AccountSession state;
  state.paths = derive_app_paths(temp / "account");
  const auto working = temp / "项目";
  std::filesystem::create_directories(working);
  std::filesystem::create_directories(state.paths.workspace);
  struct Case {
    std::string setting;
    std::optional<std::filesystem::path> expected;
  };
  for (const Case& c : {Case{working.string(), working}, Case{(temp / "gone").string(), state.paths.workspace},
                        Case{"项目", state.paths.workspace}, Case{"", state.paths.workspace}}) {
    SCOPED_TRACE(c.setting);
    state.update_settings([&](auto& settings) { settings.workspace = c.setting; });
    EXPECT_EQ(folder_dialog_start(&state, "C").folder, c.expected);
  }
  std::filesystem::remove_all(state.paths.workspace);
  state.update_settings([&](auto& settings) { settings.workspace = ""; });
  EXPECT_EQ(folder_dialog_start(&state, "C").folder, std::nullopt);
  EXPECT_EQ(folder_dialog_start(nullptr, "zh_CN").folder, std::nullopt);
  EXPECT_EQ(folder_dialog_start(nullptr, "zh_CN").title, "选择文件夹");
}

// Before the window shell exists, both commands answer null.
TEST(WindowCommandsWithoutShell, AnswerNull) {
  testing::LocalCommandsHarness commands;
  EXPECT_THAT(commands.call("window_control", {{"action", "maximize"}}), HoldsValue(Json(nullptr)));
  EXPECT_THAT(commands.call("pick_folder"), HoldsValue(Json(nullptr)));
}

}  // namespace
}  // namespace zelqa::app

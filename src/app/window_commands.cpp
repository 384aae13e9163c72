/*
 * Runs the page's window buttons and folder picker through the window shell, and words the dialogs
 * in the user's language. Both commands hand their responder to a callback that the shell runs
 * later, wrapped so that a dropped callback still answers null. The folder dialog takes two steps:
 * folder_dialog_start reads the settings into a plain value, then pick_folder shows the dialog
 * from that value without needing the session.
 */
#include "app/window_commands.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/local_path.h"
#include "app/main_window.h"

namespace zelqa::app {
namespace {

// Holds a call whose only possible answers are values: when the shell drops
// the request unanswered (its loop ended), the call still gets null rather
// than the dropped-call error.
class NullIfDropped {
 public:
  explicit NullIfDropped(command::Responder respond) : respond_(std::move(respond)) {}
  // Declaring the moves removes the copies, so the pending call has one owner while it travels
  // inside a callback.
  NullIfDropped(NullIfDropped&&) = default;
  NullIfDropped& operator=(NullIfDropped&&) = default;
  ~NullIfDropped() {
    // The pending check keeps the destructor from answering a call that already has its answer.
    if (respond_.pending()) respond_(nlohmann::json(nullptr));
  }

  void answer(nlohmann::json value) { respond_(std::move(value)); }

 private:
  command::Responder respond_;
};

}  // namespace

void apply_window_action(shell::WindowShell& shell, std::string_view action) {
  shell.assert_main_thread();
  const std::string label(kMainWindowLabel);
  // The action runs some time after it was asked for, and the window may have gone meanwhile.
  if (!shell.has_window(label)) return;
  if (action == "minimize") {
    shell.minimize_window(label);
  } else if (action == "maximize") {
    // A failed question counts as "not maximised".
    const auto maximized = shell.window_is_maximized(label);
    if (maximized && *maximized) {
      shell.unmaximize_window(label);
    } else {
      shell.maximize_window(label);
    }
  } else if (action == "close") {
    shell.close_window(label);
  }
}

void window_control(shell::WindowShell& shell, std::string action, command::Responder respond) {
  // The shell is captured by reference and must still exist when the callback runs. The action and
  // the responder are moved in, since the caller's frame is gone by then.
  shell.post_to_main([&shell, action = std::move(action), call = NullIfDropped(std::move(respond))]() mutable {
    apply_window_action(shell, action);
    call.answer(nullptr);
  });
}

bool dialogs_in_english(std::string_view language_setting, std::string_view system_language) {
  if (language_setting == "zh") return false;
  if (language_setting == "en") return true;
  // Reached for "system", an empty setting or any unknown text: "zh_CN" gives false, while "de_DE"
  // and an empty system language give true.
  return !system_language.starts_with("zh");
}

std::string language_setting(const AccountSession* state) {
  if (state == nullptr) return "system";
  // The lambda returns by value, so the text is a copy that does not depend on the settings
  // staying as they are.
  return state->read_settings([](const auto& settings) { return settings.language; });
}

void word_dialog_buttons(shell::FileDialogOptions& options, bool english) {
  options.cancel_label = english ? "_Cancel" : "取消(_C)";
  switch (options.kind) {
    case shell::FileDialogKind::PickFolder:
      options.accept_label = english ? "_Select" : "选择(_S)";
      return;
    case shell::FileDialogKind::PickFile:
    case shell::FileDialogKind::PickFiles:
      options.accept_label = english ? "_Open" : "打开(_O)";
      return;
    case shell::FileDialogKind::SaveFile:
      options.accept_label = english ? "_Save" : "保存(_S)";
      return;
  }
}

void word_dialog_buttons(shell::MessageDialogOptions& options, bool english) {
  const bool yes_no = options.buttons == shell::MessageButtons::YesNo;
  // Any button set other than YesNo gets the OK and Cancel words.
  options.accept_label = yes_no ? (english ? "_Yes" : "是(_Y)") : (english ? "_OK" : "确定(_O)");
  options.cancel_label = yes_no ? (english ? "_No" : "否(_N)") : (english ? "_Cancel" : "取消(_C)");
}

std::string folder_dialog_title(std::string_view language_setting, std::string_view system_language) {
  return dialogs_in_english(language_setting, system_language) ? "Choose a folder" : "选择文件夹";
}

FolderDialogStart folder_dialog_start(const AccountSession* state,
                                      std::string_view system_language) {
  // The empty setting leaves the choice to the system's language: "zh_CN" gives the Chinese title
  // and buttons, "fr_FR" the English ones.
  if (state == nullptr)
    return {folder_dialog_title("", system_language), std::nullopt,
            dialogs_in_english("", system_language)};
  const std::string language = language_setting(state);
  const std::string working_folder =
      state->read_settings([](const auto& settings) { return settings.workspace; });
  FolderDialogStart start{folder_dialog_title(language, system_language), std::nullopt,
                          dialogs_in_english(language, system_language)};
  // With an error code, a folder that cannot be examined counts as no directory instead of
  // throwing; the loop then tries the next one.
  std::error_code error;
  for (const std::filesystem::path& folder : {std::filesystem::path(working_folder), state->paths.workspace}) {
    // A relative path would be resolved against the process's current directory, so it is passed
    // over. With the setting "docs" and an existing account workspace "/home/u/ws", the dialog
    // starts in the latter.
    if (!folder.empty() && folder.is_absolute() && std::filesystem::is_directory(folder, error)) {
      start.folder = folder;
      break;
    }
  }
  return start;
}

void pick_folder(shell::WindowShell& shell, FolderDialogStart start, command::Responder respond) {
  shell::FileDialogOptions options;
  options.kind = shell::FileDialogKind::PickFolder;
  options.title = std::move(start.title);
  options.starting_dir = std::move(start.folder);
  options.parent_window = kMainWindowLabel;
  // Must follow the setting of `kind`, which selects the accept label. Title and folder have been
  // moved out of `start` by now, but the flag is still intact.
  word_dialog_buttons(options, start.english);
  shell.show_file_dialog(std::move(options),
                         [call = NullIfDropped(std::move(respond))](
                             std::optional<std::vector<std::filesystem::path>> chosen) mutable {
                           // No value and an empty list both answer null, so the page sees one
                           // form of "nothing chosen".
                           if (chosen && !chosen->empty()) {
                             call.answer(path_to_text(chosen->front()));
                           } else {
                             call.answer(nullptr);
                           }
                         });
}

}  // namespace zelqa::app

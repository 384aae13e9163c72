// The front end's own window buttons and the folder picker: `window_control`
// acts on window "main", `pick_folder` asks the user for a folder. Both only
// talk to the window shell and never block: they answer from the window
// thread once the shell has done what they asked.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/account_session.h"
#include "command/command_call.h"
#include "shell/window_shell.h"

namespace zelqa::app {

// Window thread: acts on window "main" by the exact action text: "minimize",
// "maximize" (a toggle: restores a maximised window, otherwise maximises),
// "close" (as its own close button). Any other text, a missing window and a
// failed operation do nothing.
void apply_window_action(shell::WindowShell& shell, std::string_view action);

// Any thread: applies `action` on the window thread, then answers null. The
// answer is null on every path, also when the shell drops the request.
void window_control(shell::WindowShell& shell, std::string action, command::Responder respond);

// Whether the system's dialogs speak English, as the page does: the setting
// "zh" or "en" as it stands, anything else by the system's language (Chinese
// only when that is Chinese).
bool dialogs_in_english(std::string_view language_setting, std::string_view system_language);

// The user's `language` setting; "system" without an account session.
std::string language_setting(const AccountSession* state);

// The buttons of a dialog worded in the program's language, not the system's.
void word_dialog_buttons(shell::FileDialogOptions& options, bool english);
void word_dialog_buttons(shell::MessageDialogOptions& options, bool english);

// How the folder dialog opens: its title, the folder it shows first, and
// the language of its buttons.
struct FolderDialogStart {
  std::string title;
  std::optional<std::filesystem::path> folder;
  bool english = true;
};

// The folder dialog's title in the page's language (`dialogs_in_english`).
std::string folder_dialog_title(std::string_view language_setting, std::string_view system_language);

// The title in the user's language, and the working folder of the settings
// when it is a folder, else the account's workspace folder when that is one,
// else none. No state: an English title and no folder.
FolderDialogStart folder_dialog_start(const AccountSession* state,
                                      std::string_view system_language);

// Any thread: shows the folder dialog over window "main" (no filters) and
// answers the chosen folder's path as text, or null when the user cancelled
// or the dialog went without an answer.
void pick_folder(shell::WindowShell& shell, FolderDialogStart start, command::Responder respond);

}  // namespace zelqa::app

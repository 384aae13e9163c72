/*
 * Turns the shell's callback dialogs into blocking calls. Each function hands the shell a callback
 * that owns a promise and waits on its future without a time limit, so the calling thread stays
 * blocked until the user answers or the callback is dropped.
 */
#include "research/research_dialogs.h"

#include <future>
#include <string>
#include <utility>

#include "app/main_window.h"
#include "base/thread_role.h"
#include "research/proposal_command.h"

namespace zelqa::research {

base::Result<std::vector<std::filesystem::path>> choose_paths(const WindowShellOf& window_shell,
                                                              shell::FileDialogOptions options) {
  // The answer comes on the window thread, which must not be the one waiting.
  base::assert_not_window_thread();
  shell::WindowShell* shell = window_shell ? window_shell() : nullptr;
  if (shell == nullptr) return base::fail(std::string(kProposalDialogText));
  options.parent_window = app::kMainWindowLabel;
  std::promise<std::vector<std::filesystem::path>> chosen;
  auto answer = chosen.get_future();
  shell->show_file_dialog(std::move(options),
                          [chosen = std::move(chosen)](
                              std::optional<std::vector<std::filesystem::path>> paths) mutable {
                            // A cancelled dialog gives an empty list, which reaches the caller as
                            // a success and not as an error.
                            chosen.set_value(paths ? std::move(*paths) : std::vector<std::filesystem::path>());
                          });
  try {
    // A callback destroyed without being called breaks its promise, and `get` then throws instead
    // of waiting on.
    return answer.get();
  } catch (const std::future_error&) {
    return base::fail(std::string(kProposalDialogUnansweredText));
  }
}

bool confirm_with_user(const WindowShellOf& window_shell, shell::MessageDialogOptions options) {
  base::assert_not_window_thread();
  shell::WindowShell* shell = window_shell ? window_shell() : nullptr;
  if (shell == nullptr) return false;
  std::promise<bool> accepted;
  auto answer = accepted.get_future();
  shell->show_message_dialog(std::move(options), [accepted = std::move(accepted)](bool ok) mutable {
    accepted.set_value(ok);
  });
  try {
    return answer.get();
  } catch (const std::future_error&) {
    // A question that went away unanswered counts as a refusal.
    return false;
  }
}

}  // namespace zelqa::research

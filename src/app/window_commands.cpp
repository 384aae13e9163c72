#include "app/window_commands.h"

#include <filesystem>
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
  NullIfDropped(NullIfDropped&&) = default;
  NullIfDropped& operator=(NullIfDropped&&) = default;
  ~NullIfDropped() {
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
  shell.post_to_main([&shell, action = std::move(action), call = NullIfDropped(std::move(respond))]() mutable {
    apply_window_action(shell, action);
    call.answer(nullptr);
  });
}

void pick_folder(shell::WindowShell& shell, command::Responder respond) {
  shell::FileDialogOptions options;
  options.kind = shell::FileDialogKind::PickFolder;
  shell.show_file_dialog(std::move(options),
                         [call = NullIfDropped(std::move(respond))](
                             std::optional<std::vector<std::filesystem::path>> chosen) mutable {
                           if (chosen && !chosen->empty()) {
                             call.answer(path_to_text(chosen->front()));
                           } else {
                             call.answer(nullptr);
                           }
                         });
}

}  // namespace zelqa::app

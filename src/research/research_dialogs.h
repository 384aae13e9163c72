// The window shell's dialogs as the proposal, guide and education commands
// ask for them: shown on the window thread, awaited on the calling
// blocking-pool thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "base/result.h"
#include "shell/shell_types.h"
#include "shell/window_shell.h"

namespace zelqa::research {

using WindowShellOf = std::function<shell::WindowShell*()>;

// The chosen paths (none on cancel); "无法打开文件选择框" without a window
// shell, "文件选择未完成" when the dialog went away unanswered.
base::Result<std::vector<std::filesystem::path>> choose_paths(const WindowShellOf& window_shell,
                                                              shell::FileDialogOptions options);

// OK (true) or anything else (false); false without a window shell.
bool confirm_with_user(const WindowShellOf& window_shell, shell::MessageDialogOptions options);

}  // namespace zelqa::research

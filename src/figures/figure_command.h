// "--figure-command": the agent shell's way to ask the figure editor for one
// operation. The process reads one JSON request on standard input, files it in
// the account's "figure-commands" folder (figure_bridge.h), waits until the
// desktop's editor answers it, it is cancelled or its deadline passes, and
// prints one compact JSON line. It never repeats a request.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "records/hub_account.h"

namespace zelqa::figures {

inline constexpr std::string_view kSignInUnavailableText = "登录状态不可用";
inline constexpr std::string_view kFigureActionUnsupportedText = "绘图操作不支持";
inline constexpr std::string_view kEditorDidNotFinishText =
    "原生编辑器未完成操作，请打开科研绘图后检查画布和保存记录；未自动重复执行";
inline constexpr std::string_view kCancelledWhileWaitingText =
    "绘图操作已取消，请检查画布或保存记录";

struct FigureCommandSettings {
  // From filing to the request's `deadline`.
  std::chrono::milliseconds deadline{90000};
  // Between two looks for the answer.
  std::chrono::milliseconds wait_step{100};
  // The system's when not set.
  std::shared_ptr<base::Clock> clock;
};

// What the mode takes from its process.
struct FigureCommandInput {
  // KAVREL_HOME: the signed-in account's folder, when set.
  std::optional<std::filesystem::path> account_folder;
  // The access check for any signed-in account of that folder.
  std::function<base::Result<records::User>(const std::filesystem::path& account_folder)>
      signed_in_user;
  // Where the request is read from.
  int input_fd = STDIN_FILENO;
};

// The whole mode but the printing: the line it prints, without its line break.
std::string figure_command_line(const FigureCommandInput& input,
                                const FigureCommandSettings& settings = {});

// Entry of the run mode: the environment, standard input and the stored
// sign-in; prints one line and returns 0, whatever the outcome.
int figure_command_main();

}  // namespace zelqa::figures

// The `cloud_qa` command: one entry for every action of the question-answering
// pane. It takes its arguments and routes the action: the session and image
// actions to the blocking pool; "begin" at once (a short registry lock);
// "chat" and "search" with a request id as a question job whose events go to
// the page's channel; "cancel"; and "save_image" through the save dialog.
// An error text of a route is the command's rejection unchanged.
#pragma once

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "command/command_call.h"
#include "command/command_table.h"
#include "knowledge/qa_query_job.h"
#include "shell/shell_types.h"

namespace zelqa::account {
class AccountContext;
}
namespace zelqa::shell {
class WindowShell;
}

namespace zelqa::knowledge {

inline constexpr std::string_view kQaBlockingTaskFailedText = "知识库请求未完成";
inline constexpr std::string_view kQaImageSaveTaskFailedText = "图片保存未完成";

// Where each action goes. Every route but `begin` and `save_dialog` may
// block and runs on the blocking pool.
struct CloudQaRoutes {
  // "list", "create", "detail", "message", "delete", "local_drafts",
  // "image", unknown actions, and "chat"/"search" without a request id.
  std::function<base::Result<nlohmann::json>(std::string_view action, const nlohmann::json& body)> blocking;
  std::function<base::Result<nlohmann::json>(std::string_view action, const nlohmann::json& body)> begin;
  std::function<base::Result<nlohmann::json>(QaJobInput input)> job;
  std::function<base::Result<nlohmann::json>(const nlohmann::json& body)> cancel;
  // "save_image": the settings' interface language ("en" or another), the
  // save dialog (on the window thread; the future holds the chosen path or
  // nothing), and the write once chosen.
  std::function<std::string()> settings_language;
  std::function<std::future<std::optional<std::filesystem::path>>(shell::FileDialogOptions)> save_dialog;
  std::function<base::Result<nlohmann::json>(std::future<std::optional<std::filesystem::path>>,
                                              std::string bytes)>
      save_image;
  // The account home the questions keep their checkpoints under.
  std::filesystem::path account_home;
};

// The command's body: answers `respond` exactly once. `blocking` runs a task
// on the blocking pool; `channel`, when given, receives a chat's events.
void cloud_qa(std::shared_ptr<const CloudQaRoutes> routes, const command::TaskRunner& blocking,
              std::string action, nlohmann::json body, std::optional<QaEventSink> channel,
              command::Responder&& respond);

// What the desktop gives the command.
struct CloudQaServices {
  std::shared_ptr<account::AccountContext> account;
  std::filesystem::path account_home;
  std::function<shell::WindowShell*()> window_shell;
  // The interface language the settings resolve to ("en", "zh").
  std::function<std::string()> settings_language;
  QaRequestRegistry* registry = nullptr;  // the process's when null
};

// The routes of the real program.
std::shared_ptr<const CloudQaRoutes> cloud_qa_routes(CloudQaServices services);

void register_cloud_qa_command(command::CommandTable& table, CloudQaServices services);

}  // namespace zelqa::knowledge

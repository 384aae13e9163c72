/*
 * Makes conversations, exports them to a zip file and deletes them, on behalf of the front end.
 * Making and exporting first need the address of the running agent and fail without it, while
 * deleting also works with the agent stopped, on the store under its home. Export is the one that
 * answers later: the command asks for a target through a dialog, the dialog's callback hands the
 * download to the blocking pool, and the responder travels along until one of them answers. The
 * handlers share one constant set of services, and successive exports also share the remembered
 * folder.
 */
#include "agent/view/session_commands.h"

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "agent/launch/dsh_settings_yaml.h"
#include "agent/rpc/dsh_rpc_client.h"
#include "agent/rpc/session_workspace_ops.h"
#include "agent/view/dsh_view.h"
#include "app/local_path.h"
#include "app/main_window.h"
#include "app/window_commands.h"
#include "base/utf8.h"
#include "os/documents_dir.h"

namespace zelqa::agent::view {
namespace {

using Services = std::shared_ptr<const SessionCommandServices>;

constexpr std::size_t kSuggestedIdCharacters = 12;

// The folder the user last exported to in this process, where the next
// export dialog opens.
struct ExportFolder {
  // Guards `last`, which a command reads before the dialog and the window thread writes after it,
  // so two exports may meet here.
  std::mutex mutex;
  // Empty until a target has been chosen, so the first export starts from the documents folder.
  std::optional<std::filesystem::path> last;
};

// Each path answers `respond` once: an error rejects, a missing window or a cancelled dialog gives
// null, and success gives the path of the written file. Because the responder is moved into each
// next step, a step that has passed it on must not use it again.
void register_session_export(command::CommandTable& table, const Services& services) {
  const auto folder = std::make_shared<ExportFolder>();
  table.add_deferred("session_export", [services, folder](const command::CommandContext& context,
                                                          std::string session_id,
                                                          command::Responder&& respond) {
    // Looked up before the dialog opens, so that nobody picks a file for an export that cannot
    // start.
    auto url = rpc::running_dsh_url(*services->agent->dsh());
    if (!url) {
      std::move(respond).reject(url.error().message);
      return;
    }
    shell::WindowShell* shell = services->window_shell();
    if (shell == nullptr) {
      respond(nlohmann::ordered_json(nullptr));
      return;
    }
    // Copied out so that the lock is not held while `export_start_folder` touches the disk.
    std::optional<std::filesystem::path> last;
    {
      std::lock_guard lock(folder->mutex);
      last = folder->last;
    }
    shell::FileDialogOptions dialog =
        session_export_dialog(session_id, launch::ui_locale_detect(services->language()) == "en",
                              export_start_folder(last, os::documents_dir()));
    // The dialog's answer comes on the window thread; the download runs on
    // the blocking pool.
    shell->show_file_dialog(
        std::move(dialog), [blocking = context.blocking, url = std::move(*url), folder,
                            session_id = std::move(session_id), respond = std::move(respond)](
                               std::optional<std::vector<std::filesystem::path>> chosen) mutable {
          if (!chosen || chosen->empty()) {
            respond(nlohmann::ordered_json(nullptr));
            return;
          }
          {
            // Remembered as soon as a file is chosen, whether or not the download then succeeds.
            // It has to come before the pool call below, which moves the path out of `chosen`.
            std::lock_guard lock(folder->mutex);
            folder->last = chosen->front().parent_path();
          }
          blocking([url = std::move(url), session_id = std::move(session_id),
                    target = std::move(chosen->front()), respond = std::move(respond)]() mutable {
            const auto written = rpc::export_session_zip(url, session_id, target);
            if (!written) {
              std::move(respond).reject(written.error().message);
              return;
            }
            respond(nlohmann::ordered_json(app::path_to_text(target)));
          });
        });
  });
}

}  // namespace

std::optional<std::filesystem::path> export_start_folder(
    const std::optional<std::filesystem::path>& last,
    const std::optional<std::filesystem::path>& documents) {
  // With an error code the check does not throw: a folder deleted since, or one that cannot be
  // read, counts as no folder and the documents folder is used.
  std::error_code error;
  if (last && last->is_absolute() && std::filesystem::is_directory(*last, error)) return last;
  return documents;
}

shell::FileDialogOptions session_export_dialog(std::string_view session_id, bool english,
                                               std::optional<std::filesystem::path> start_folder) {
  // Characters, not bytes, so that no character of the name is cut in two.
  const std::string_view head = base::utf8_first_characters(session_id, kSuggestedIdCharacters);
  shell::FileDialogOptions options;
  options.kind = shell::FileDialogKind::SaveFile;
  options.title = english ? "Export conversation" : "导出对话";
  options.starting_dir = std::move(start_folder);
  app::word_dialog_buttons(options, english);
  // For the id "0123456789abcdef" in English this gives "Zelqa-conversation-0123456789ab.zip".
  options.default_name = std::string("Zelqa-") + (english ? "conversation" : "对话") + "-" +
                         std::string(head) + ".zip";
  options.filters = {{english ? "Conversation archive" : "对话记录", {"zip"}}};
  options.parent_window = std::string(app::kMainWindowLabel);
  return options;
}

void register_session_commands(command::CommandTable& table, SessionCommandServices services_in) {
  // Shared by the registered handlers, which outlive this call; const, because they may use it at
  // the same time.
  const auto services = std::make_shared<const SessionCommandServices>(std::move(services_in));
  table.add("dsh_new_session",
            [services](const command::CommandContext&,
                       std::string workspace_id) -> base::Result<std::string> {
              TRY_ASSIGN(const std::string url, rpc::running_dsh_url(*services->agent->dsh()));
              TRY_ASSIGN(std::string id, rpc::new_dsh_session(url, workspace_id));
              // The conversation exists by now, so without a window its id is still answered.
              // Opening comes first because it stores the conversation in the agent host, and the
              // focus call goes to the one stored there.
              if (auto* shell = services->window_shell()) {
                open_chat_session(*shell, *services->agent, id);
                focus_dsh_composer(*shell, *services->agent);
              }
              return id;
            });
  register_session_export(table, services);
  table.add("session_delete",
            [services](const command::CommandContext&,
                       std::string session_id) -> base::Result<std::uint32_t> {
              // Checked before anything else, so an id that fails never reaches the agent or the
              // store on disk.
              if (!rpc::is_deletable_session_id(session_id))
                return base::fail(std::string(rpc::kBadSessionIdText));
              const auto home = services->dsh_home();
              // Before start-up resolved the agent home there is no store to remove from.
              if (!home) return std::uint32_t{0};
              // A stopped agent is no error here: the failure becomes an empty address and the
              // deletion goes ahead with the sessions folder alone.
              auto url = rpc::running_dsh_url(*services->agent->dsh());
              return rpc::delete_session_for_good(url ? std::optional(std::move(*url)) : std::nullopt,
                                             *home / "sessions", session_id);
            });
}

}  // namespace zelqa::agent::view

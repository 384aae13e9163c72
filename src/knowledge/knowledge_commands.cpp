/*
 * Binds the `knowledge_` command names to bodies that call the RAGFlow client or the
 * watched-folder functions, and shows the file and folder dialogs that two of them need. The
 * bodies share one constant set of services, while the server's address is read from the settings
 * anew for each call that needs it. A dialog is shown through the window shell while the pool
 * thread waits, and the chosen paths then go into the upload or the folder list. Failures pass
 * through as results; record values are turned into JSON here.
 */
#include "knowledge/knowledge_commands.h"

#include <future>
#include <string>
#include <utility>

#include "app/main_window.h"
#include "base/thread_role.h"
#include "knowledge/knowledge_folders.h"
#include "knowledge/ragflow_client.h"
#include "records/knowledge_folder.h"

namespace zelqa::knowledge {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using command::CommandContext;

// Waits on this pool thread for the dialog's answer, which comes on the
// window thread; a dialog dropped unanswered counts as closed.
std::optional<std::vector<fs::path>> show_and_wait(shell::WindowShell* shell, shell::FileDialogOptions options) {
  // The answer is delivered on the window thread, so waiting there would block the very thread
  // that has to end the wait.
  base::assert_not_window_thread();
  if (shell == nullptr) return std::nullopt;
  options.parent_window = app::kMainWindowLabel;
  std::promise<std::optional<std::vector<fs::path>>> chosen;
  auto answer = chosen.get_future();
  // The promise moves into the callback and has no other owner. If the shell destroys the callback
  // uncalled, the promise breaks and the wait below ends instead of hanging.
  shell->show_file_dialog(std::move(options),
                          [chosen = std::move(chosen)](std::optional<std::vector<fs::path>> paths) mutable {
                            chosen.set_value(std::move(paths));
                          });
  try {
    // A broken promise makes get() throw future_error, which is answered like a closed dialog.
    return answer.get();
  } catch (const std::future_error&) {
    return std::nullopt;
  }
}

struct Shared {
  KnowledgeCommandServices services;

  // The address as the settings hold it when the command begins.
  RagflowServer server() const {
    // The lambda returns the address by value, so nothing here refers to the settings once
    // read_settings has returned.
    return RagflowServer{.address = services.session->read_settings([](const auto& s) { return s.ragflow_url; }),
                         .keys = services.keys};
  }
  const fs::path& account() const { return services.session->paths.root; }
};

}  // namespace

std::vector<fs::path> ShellKnowledgeDialogs::choose_files() {
  shell::FileDialogOptions options;
  options.kind = shell::FileDialogKind::PickFiles;
  options.filters.push_back({"Word / PDF", {"pdf", "doc", "docx"}});
  // The shell is looked up at each call rather than kept, and a null one gives the same empty list
  // as a closed dialog.
  auto chosen = show_and_wait(window_shell_(), std::move(options));
  return chosen ? std::move(*chosen) : std::vector<fs::path>{};
}

std::optional<fs::path> ShellKnowledgeDialogs::choose_folder() {
  shell::FileDialogOptions options;
  options.kind = shell::FileDialogKind::PickFolder;
  auto chosen = show_and_wait(window_shell_(), std::move(options));
  // The answer is a list even for a single folder. Emptiness is tested first because front() on an
  // empty vector is undefined.
  if (!chosen || chosen->empty()) return std::nullopt;
  return std::move(chosen->front());
}

void register_knowledge_commands(command::CommandTable& table, KnowledgeCommandServices services) {
  ZELQA_ASSERT(services.session != nullptr && services.dialogs != nullptr && services.keys != nullptr,
               "the knowledge commands need the account session, their dialogs and the key store");
  // Each body copies this pointer, so the session and the dialogs live as long as a registered
  // body does. The key store is a bare pointer that this does not keep alive.
  const auto shared = std::make_shared<const Shared>(Shared{std::move(services)});

  table.add("knowledge_credential", [shared](const CommandContext&) -> base::Result<ordered_json> {
    return records::credential_state_to_json(knowledge_credential_state(*shared->services.keys));
  });
  table.add("knowledge_set_credential",
            [shared](const CommandContext&, std::string key) -> base::Result<ordered_json> {
              TRY_ASSIGN(const auto state, ragflow_set_api_key(*shared->services.keys, key));
              return records::credential_state_to_json(state);
            });
  table.add("knowledge_datasets", [shared](const CommandContext&) -> base::Result<json> {
    return ragflow_list_datasets(shared->server());
  });
  table.add("knowledge_create_dataset",
            [shared](const CommandContext&, std::string name, std::string description) -> base::Result<json> {
              return ragflow_create_dataset(shared->server(), name, description);
            });
  table.add("knowledge_documents",
            [shared](const CommandContext&, std::string dataset_id) -> base::Result<json> {
              return ragflow_list_documents(shared->account(), shared->server(), dataset_id);
            });
  table.add("knowledge_add_files",
            [shared](const CommandContext&, std::string dataset_id) -> base::Result<ordered_json> {
              // A closed dialog gives an empty list, which still goes through the upload call and
              // is answered with that call's counts.
              const std::vector<fs::path> files = shared->services.dialogs->choose_files();
              return records::sync_result_to_json(
                  ragflow_upload_files(shared->account(), shared->server(), dataset_id, files));
            });
  table.add("knowledge_add_folder",
            [shared](const CommandContext&, std::string dataset_id) -> base::Result<ordered_json> {
              const auto folder = shared->services.dialogs->choose_folder();
              // With no folder chosen the command succeeds with default counts, and neither the
              // folder list nor the server is touched.
              if (!folder) return records::sync_result_to_json({});
              TRY_ASSIGN(const auto counts, knowledge_add_folder_run(shared->account(), shared->server(), dataset_id,
                                                                     folder->native()));
              return records::sync_result_to_json(counts);
            });
  table.add("knowledge_sync_folders", [shared](const CommandContext&) -> base::Result<ordered_json> {
    TRY_ASSIGN(const auto counts, knowledge_sync_folder(shared->account(), shared->server()));
    return records::sync_result_to_json(counts);
  });
  table.add("knowledge_search",
            [shared](const CommandContext&, std::vector<std::string> dataset_ids,
                     std::string question) -> base::Result<json> {
              return ragflow_retrieval(shared->server(), dataset_ids, question);
            });
  table.add("knowledge_folders", [shared](const CommandContext&) -> base::Result<ordered_json> {
    return records::folders_to_json(knowledge_folder_list(shared->account()));
  });
  table.add("knowledge_remove_folder",
            [shared](const CommandContext&, std::string dataset_id, std::string path) -> base::Result<ordered_json> {
              TRY_ASSIGN(const auto remaining, knowledge_remove_folder_run(shared->account(), dataset_id, path));
              return records::folders_to_json(remaining);
            });
}

}  // namespace zelqa::knowledge

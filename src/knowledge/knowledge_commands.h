// The knowledge-base commands: the RAGFlow datasets, documents, uploads and
// search, the API key's state, and the watched folders. Each body runs on the
// pool thread its call came on and may block there for the whole request
// (dialog waits included). The command gate refuses every `knowledge_`
// command today; the bodies stand behind that refusal, ready for the day it
// lifts.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "app/account_session.h"
#include "command/command_table.h"
#include "os/credential_store.h"
#include "shell/window_shell.h"

namespace zelqa::knowledge {

// The dialogs of the upload commands, shown modally on the calling pool
// thread. The desktop's form waits for the window shell's dialogs; tests
// answer with paths or a cancel.
class KnowledgeDialogs {
 public:
  virtual ~KnowledgeDialogs() = default;
  // The chosen files (several at once, Word and PDF offered); empty when the
  // dialog was closed without a choice.
  virtual std::vector<std::filesystem::path> choose_files() = 0;
  // The chosen folder, or nothing.
  virtual std::optional<std::filesystem::path> choose_folder() = 0;
};

// The window shell's dialogs over the main window. Without a window shell,
// or when the shell drops a dialog unanswered, nothing was chosen.
class ShellKnowledgeDialogs final : public KnowledgeDialogs {
 public:
  explicit ShellKnowledgeDialogs(std::function<shell::WindowShell*()> window_shell)
      : window_shell_(std::move(window_shell)) {}
  std::vector<std::filesystem::path> choose_files() override;
  std::optional<std::filesystem::path> choose_folder() override;

 private:
  std::function<shell::WindowShell*()> window_shell_;
};

struct KnowledgeCommandServices {
  // The signed-in account's folders and settings (`ragflowUrl`).
  std::shared_ptr<app::AccountSession> session;
  std::shared_ptr<KnowledgeDialogs> dialogs;
  // Where the API key is kept; must outlive the table.
  os::CredentialStore* keys = nullptr;
};

// Adds the eleven `knowledge_` commands.
void register_knowledge_commands(command::CommandTable& table, KnowledgeCommandServices services);

}  // namespace zelqa::knowledge

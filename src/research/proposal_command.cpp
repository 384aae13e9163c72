/*
 * Serves the two commands as thin handlers over the document store and the worker. A `proposal`
 * request goes from the table's handler to proposal_run, which takes the user id, derives the
 * document folder from it and the project, and hands both to run_action; the account is compared
 * once more before an answer leaves. The handlers keep no state beyond the services they share.
 */
#include "research/proposal_command.h"

#include <exception>
#include <string>
#include <utility>

#include "app/local_path.h"
#include "app/workspace_files.h"
#include "base/json_fields.h"
#include "base/json_strict.h"

namespace zelqa::research {
namespace {

using nlohmann::json;

constexpr std::size_t kProjectMaxBytes = 8191;

base::Result<json> run_action(const ProposalServices& services, const std::filesystem::path& folder,
                              std::string_view action, const std::string& project,
                              const json& body, const std::string& user_id) {
  // Scans the project folder itself, not the document folder. A JSON failure is caught here to
  // give the list its own error text; uncaught, it would reach the command handler and be answered
  // as an unfinished operation.
  if (action == "files") {
    try {
      return json(app::workspace_files_to_json(app::workspace_files_scan(project)));
    } catch (const json::exception&) {
      return base::fail(std::string(kProposalFilesListText));
    }
  }
  if (action == "remote" || action == "portal" || action == "collect" || action == "preview")
    return run_proposal_worker(services.worker, services.root, folder, action, body);
  if (action == "load") return read_proposal(folder);
  if (action == "save") {
    const auto expected =
        base::json_integer<std::uint64_t>(base::member_or_null(body, "expectedRevision"));
    // The caller has to state a revision even for a first save, which passes 0. Taking a missing
    // one as 0 would hide that the caller never loaded the document.
    if (!expected) return base::fail(std::string(kProposalNoRevisionText));
    return save_proposal(folder, *expected, base::member_or_null(body, "state"),
                         services.signed_in_user, user_id);
  }
  return base::fail(std::string(kProposalUnknownActionText));
}

}  // namespace

base::Result<json> proposal_run(const ProposalServices& services, std::string_view action,
                                const json& body) {
  // The id is read once and then serves the folder key, the save and the closing check, so one
  // request cannot mix two accounts.
  TRY_ASSIGN(const std::string user_id, services.signed_in_user());
  const std::string* project = base::member_text(body, "project");
  if (project == nullptr || project->size() > kProjectMaxBytes)
    return base::fail(std::string(kProposalNoProjectText));
  TRY_ASSIGN(const std::filesystem::path folder,
             proposal_drafts_dir(services.root, *project, user_id));
  TRY_ASSIGN(json result, run_action(services, folder, action, *project, body, user_id));
  // An action can outlast a change of account, so its result is withheld when the user is no
  // longer the one it began with. Work already stored is not undone.
  TRY(check_proposal_account(services.signed_in_user, user_id));
  return result;
}

shell::FileDialogOptions proposal_materials_dialog() {
  shell::FileDialogOptions options;
  options.kind = shell::FileDialogKind::PickFiles;
  options.filters = {{"项目书材料", {"pdf", "docx", "txt", "md", "html", "htm", "csv", "tsv"}}};
  return options;
}

base::Result<json> proposal_files_run(const ProposalServices& services) {
  // Only the success of the sign-in check matters here; the id is dropped, and no dialog opens
  // when the check fails.
  TRY(services.signed_in_user());
  TRY_ASSIGN(const auto chosen, services.choose_files(proposal_materials_dialog()));
  json paths = json::array();
  for (const auto& path : chosen) paths.push_back(app::path_to_text(path));
  return paths;
}

void register_proposal_commands(command::CommandTable& table,
                                std::shared_ptr<const ProposalServices> services) {
  // Each handler captures its own shared_ptr copy, so the services live as long as a handler does.
  table.add("proposal", [services](const command::CommandContext&, std::string action,
                                   json body) -> base::Result<json> {
    // A body that ends by an exception is answered like a task that never
    // finished; nothing it had begun is taken for done.
    try {
      return proposal_run(*services, action, body);
    } catch (const std::exception&) {
      return base::fail(std::string(kProposalIncompleteText));
    }
  });
  table.add("proposal_files", [services](const command::CommandContext&) -> base::Result<json> {
    return proposal_files_run(*services);
  });
}

}  // namespace zelqa::research

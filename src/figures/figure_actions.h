// The figure editor's native actions: every `drawing` action whose name
// begins "figure_". The bridge's actions go straight to the figure bridge;
// every other action is run for the signed-in user, leaves one line in
// "drawing-figure.jsonl" and answers its failure in the request's language.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "agent/bridge/company_llm.h"
#include "app/paths.h"
#include "base/clock.h"
#include "base/result.h"
#include "figures/drawing_actions.h"
#include "figures/figure_pdf.h"
#include "figures/figure_requests.h"
#include "records/hub_account.h"

namespace zelqa::figures {

inline constexpr std::string_view kUnsupportedFigureActionText = "Unsupported figure action";
inline constexpr std::string_view kProvenanceInvalidText = "绘图来源信息无效";
inline constexpr std::string_view kSaveLocationInvalidText = "保存位置无效";
inline constexpr std::string_view kExportFolderInvalidText = "Invalid export folder";
inline constexpr std::string_view kAccountChangedText = "UNAUTHORIZED: 登录账号已变化";
// The audit log in the account's logs folder.
inline constexpr std::string_view kFigureAuditFile = "drawing-figure.jsonl";
// What "figure_save" writes beside a version that came from a conversation.
inline constexpr std::string_view kProvenanceFile = "figure-provenance.json";

// One model edit as the figure actions hand it to its task: the running
// bridge, the request body, the request's cancelled flag and the user who
// started it.
struct FigureModelRun {
  const agent::bridge::CompanyLlm& bridge;
  const nlohmann::json& body;
  const FigureCancelFlag& cancelled;
  const records::User& user;
};

// The work of the other figure parts, each a blocking call on the action's
// pool thread. The desktop binds the real ones; tests may put their own.
struct FigureTasks {
  // "figure_generate" and "figure_patch".
  std::function<base::Result<nlohmann::json>(const FigureModelRun& run)> generate;
  std::function<base::Result<nlohmann::json>(const FigureModelRun& run)> patch;
  // The PDF helper, for the signed-in user.
  std::function<base::Result<nlohmann::json>(PdfHelperAction helper_action,
                                             const nlohmann::json& body, const records::User& user)>
      pdf_helper;
  // "figure_chat_import", for the signed-in user.
  std::function<base::Result<nlohmann::json>(const nlohmann::json& body, const records::User& user)>
      chat_import;
  // Every action beginning "figure_bridge_", with its body as received.
  std::function<base::Result<nlohmann::json>(std::string_view action, const nlohmann::json& body)>
      bridge;
};

// What the figure actions reach outside themselves; every member must be set.
struct FigureActionServices {
  // The account's folders: `logs` takes the audit lines.
  app::AppPaths paths;
  // The access check for any signed-in account (`ensure_hub_access` with the
  // account folder and no named authorization).
  std::function<base::Result<records::User>()> signed_in_user;
  // The running company-model bridge (`ensure_company_llm`), or its text.
  std::function<base::Result<agent::bridge::CompanyLlm>()> bridge;
  std::shared_ptr<DrawingDialogs> dialogs;
  std::shared_ptr<FigureRequestRegistry> requests;
  // The time written into each audit line.
  std::shared_ptr<base::Clock> clock;
  FigureTasks tasks;
};

// The real work of the other parts for the account of `paths`, each reaching
// the sign-in through `signed_in_user`.
FigureTasks figure_tasks_of_this_program(const app::AppPaths& paths, SignedInUser signed_in_user,
                                         PdfHelperServices pdf_helper);

// What one figure action runs with, once the sign-in was checked.
struct FigureActionContext {
  std::string_view action;
  const nlohmann::json& body;
  const FigureActionServices& services;
  const records::User& user;
  bool english;
};

// One figure action: its answer, or its failure text untranslated.
base::Result<nlohmann::json> figure_action(const FigureActionContext& context);

// Routes one "figure_" action; failures come back in the request's language,
// except the bridge's, which pass as they are.
base::Result<nlohmann::json> figure_dispatch(const FigureActionServices& services,
                                             std::string_view action, const nlohmann::json& body);

// The audit line of one action: compact JSON with the keys "action", "ok",
// "path" (the answer's text "path", else null), "time" (whole Unix seconds,
// 0 before 1970) and "userId", and a line feed.
std::string figure_audit_line(std::string_view action, const base::Result<nlohmann::json>& outcome,
                              std::string_view user_id, base::Clock::WallTime now);

// Appends `line` to "drawing-figure.jsonl" in `logs`, making the folder when
// it is missing. A log that cannot be written is left as it is, unreported.
void append_figure_audit(const std::filesystem::path& logs, std::string_view line);

}  // namespace zelqa::figures

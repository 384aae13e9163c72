/*
 * Runs the figure editor's actions from request to answer. figure_dispatch passes bridge actions
 * on and, for the others, settles the language and the signed-in user, packs both into a
 * FigureActionContext and calls figure_action. That looks the name up in a fixed table and
 * switches to a local function for saving, opening, exporting, model edits and cancelling, or to a
 * task held in FigureTasks. The outcome then returns to figure_dispatch, which logs it before
 * translating a failure. Model edits and cancels meet in the shared request registry, keyed by
 * request id and user id, so a cancel arrives as a separate call while the edit is still running.
 */
#include "figures/figure_actions.h"

#include <array>
#include <optional>
#include <utility>

#include "app/local_path.h"
#include "base/ascii.h"
#include "base/atomic_file.h"
#include "figures/drawing_command.h"
#include "figures/figure_bridge.h"
#include "figures/figure_errors.h"
#include "figures/figure_files.h"
#include "figures/figure_generate.h"
#include "figures/figure_patch.h"
#include "figures/figure_svg.h"

namespace zelqa::figures {
namespace {

using nlohmann::json;

// Bounds the "project" and "path" fields of a request as well as the path inside its provenance,
// where it is compared with the length in bytes.
constexpr std::size_t kPathLimit = 8192;
constexpr std::size_t kFormatLimit = 8;
constexpr std::size_t kSessionIdLimit = 128;

// A new action needs three things: an enumerator here, a row in kFigureActions to make it
// reachable by name, and a case in figure_action.
enum class FigureAction {
  Save,
  Open,
  OpenPath,
  Export,
  Generate,
  Patch,
  Cancel,
  Fonts,
  PdfPrepare,
  PdfInspect,
  PdfImport,
  ChatImport,
};

struct FigureActionRow {
  std::string_view name;
  FigureAction action;
};

// Names here run from 11 characters ("figure_save") to 18 ("figure_pdf_prepare").
// find_figure_action rejects other lengths before it looks at the table, so a shorter or longer
// name added here would not be found until those bounds are changed too.
constexpr std::array kFigureActions{
    FigureActionRow{"figure_save", FigureAction::Save},
    FigureActionRow{"figure_open", FigureAction::Open},
    FigureActionRow{"figure_open_path", FigureAction::OpenPath},
    FigureActionRow{"figure_export", FigureAction::Export},
    FigureActionRow{"figure_generate", FigureAction::Generate},
    FigureActionRow{"figure_patch", FigureAction::Patch},
    FigureActionRow{"figure_cancel", FigureAction::Cancel},
    FigureActionRow{"figure_fonts", FigureAction::Fonts},
    FigureActionRow{"figure_pdf_prepare", FigureAction::PdfPrepare},
    FigureActionRow{"figure_pdf_inspect", FigureAction::PdfInspect},
    FigureActionRow{"figure_pdf_import", FigureAction::PdfImport},
    FigureActionRow{"figure_chat_import", FigureAction::ChatImport},
};

// The match is exact and case-sensitive; an unknown name yields nullopt, which figure_action turns
// into the unsupported-action failure.
std::optional<FigureAction> find_figure_action(std::string_view name) {
  if (name.size() < 11 || name.size() > 18) return std::nullopt;
  for (const FigureActionRow& row : kFigureActions) {
    if (row.name == name) return row.action;
  }
  return std::nullopt;
}

base::Result<json> unsupported() { return base::fail(std::string(kUnsupportedFigureActionText)); }

// Replaces whatever failure the write gave with one text that covers both an existing file and a
// failed save, so the underlying cause is dropped here. A success passes through unchanged.
base::Result<void> file_exists_error(base::Result<void> written, bool english) {
  if (written) return written;
  return base::fail(
      localize_message(english, "文件已存在或无法保存，请换一个文件名",
                       "The file exists or cannot be saved; choose another filename"));
}

// The body's "provenance": nothing without the member, else the whole object
// once its two members that the view relies on are sound.
base::Result<std::optional<json>> read_provenance(const json& body) {
  const auto member = body.find("provenance");
  // Only a missing member counts as no provenance. An explicit null is present but not an object,
  // so it fails below.
  if (member == body.end()) return std::optional<json>();
  const json& provenance = *member;
  if (!provenance.is_object()) return base::fail(std::string(kProvenanceInvalidText));
  const auto session = provenance.find("sessionId");
  const auto path = provenance.find("path");
  // The order matters: each is_string test must come before its get_ref, which throws when the
  // value has another type. An empty path is refused, and so is one longer than 8192 bytes.
  if (session == provenance.end() || !session->is_string() ||
      !base::is_plain_id(session->get_ref<const std::string&>(), kSessionIdLimit) ||
      path == provenance.end() || !path->is_string() ||
      path->get_ref<const std::string&>().empty() ||
      path->get_ref<const std::string&>().size() > kPathLimit) {
    return base::fail(std::string(kProvenanceInvalidText));
  }
  // Copies the whole object, so members other than the two tested above are carried along
  // unchecked.
  return std::optional<json>(provenance);
}

// Reads and checks the image and the provenance before save_figure_version runs, so a malformed
// field fails the action before a version is saved.
base::Result<json> figure_save(const FigureActionContext& context) {
  const json& body = context.body;
  TRY_ASSIGN(const std::string_view project, body_text_field(body, "project", kPathLimit));
  TRY_ASSIGN(const std::string_view document,
             body_text_field(body, "document", kFigureProjectLimit));
  TRY_ASSIGN(const std::string_view svg, body_text_field(body, "svg", kMaxSvgBytes));
  std::optional<std::string> png;
  // The PNG is optional: a missing or non-string member saves the figure without one, but a string
  // that does not decode fails the action.
  if (const auto member = body.find("png"); member != body.end() && member->is_string()) {
    TRY_ASSIGN(png, decode_export_image(member->get_ref<const std::string&>(), "png"));
  }
  TRY_ASSIGN(const std::optional<json> provenance, read_provenance(body));
  // The PNG is handed over as a view of the local string, so png must stay alive and unchanged
  // until this call returns.
  TRY_ASSIGN(json saved,
             save_figure_version(project, document, svg,
                                 png ? std::optional<std::string_view>(*png) : std::nullopt));
  if (provenance) {
    // The "path" of the save's answer is the folder that receives the provenance file. It is
    // tested only when there is provenance to write; otherwise the answer is returned as it came.
    const auto folder = saved.is_object() ? saved.find("path") : saved.end();
    if (!saved.is_object() || folder == saved.end() || !folder->is_string()) {
      return base::fail(std::string(kSaveLocationInvalidText));
    }
    nlohmann::ordered_json record;
    record["kind"] = "figure-editor";
    record["source"] = *provenance;
    record["version"] = 1;
    const std::filesystem::path file =
        std::filesystem::path(folder->get_ref<const std::string&>()) / std::string(kProvenanceFile);
    // Written as one line with non-ASCII text left unescaped. The replace handler puts a
    // replacement character where a string holds invalid UTF-8; the default handler would throw
    // instead.
    TRY(write_new_file(file, record.dump(-1, ' ', false, json::error_handler_t::replace)));
  }
  return saved;
}

// Ignores the case of ASCII letters only: "a.JSON" matches, "a.jsonx" does not.
bool ends_with_json(std::string_view path) {
  constexpr std::string_view kSuffix = ".json";
  // Guards the unsigned subtraction below, which would wrap around for a path shorter than five
  // characters.
  if (path.size() < kSuffix.size()) return false;
  const std::string_view tail = path.substr(path.size() - kSuffix.size());
  for (std::size_t i = 0; i < tail.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kSuffix[i]) return false;
  }
  return true;
}

base::Result<json> figure_open(const FigureActionContext& context) {
  shell::FileDialogOptions options;
  options.kind = shell::FileDialogKind::PickFile;
  options.filters = {{context.english ? "Figures" : "论文图与拼图项目", {"svg", "json"}}};
  const auto chosen = context.services.dialogs->choose_file(std::move(options));
  // A dismissed dialog is a success with a null answer, not a failure, so its audit line reads
  // "ok" true and "path" null.
  if (!chosen) return json(nullptr);
  TRY(app::validate_local_path(chosen->native()));
  TRY_ASSIGN(const std::string text, read_figure_file(*chosen));
  const std::string name = app::path_to_text(chosen->filename());
  // The name alone decides how the text is read: a ".json" ending makes it a figure project, and
  // any other name is taken as SVG.
  if (ends_with_json(chosen->native())) {
    TRY_ASSIGN(json document, check_figure_project(text));
    return json{{"document", std::move(document)}, {"name", name}};
  }
  // The editor cleans what it opens, but nothing unchecked leaves here: an
  // SVG file passes the same import check as one from a conversation.
  TRY_ASSIGN(std::string svg, prepare_imported_svg(text));
  return json{{"name", name}, {"svg", std::move(svg)}};
}

base::Result<json> figure_open_path(const FigureActionContext& context) {
  TRY_ASSIGN(const std::string_view path, body_text_field(context.body, "path", kPathLimit));
  return open_figure_project(path);
}

// Prepares and checks the bytes before the dialog appears, so the user is not asked for a place
// for an image that cannot be exported.
base::Result<json> figure_export(const FigureActionContext& context) {
  const json& body = context.body;
  TRY_ASSIGN(const std::string_view format, body_text_field(body, "format", kFormatLimit));
  std::string bytes;
  if (format == "svg") {
    TRY_ASSIGN(const std::string_view svg, body_text_field(body, "svg", kMaxSvgBytes));
    TRY(sanitize_svg(svg));
    bytes = svg;
  } else if (format == "png" || format == "jpg") {
    TRY_ASSIGN(const std::string_view data_url,
               body_text_field(body, "dataUrl", kExportDataUrlLimit));
    TRY_ASSIGN(bytes, decode_export_image(data_url, format));
  } else {
    return base::fail(
        localize_message(context.english, "不支持此导出格式", "Unsupported export format"));
  }
  shell::FileDialogOptions options;
  options.kind = shell::FileDialogKind::SaveFile;
  // The format has been narrowed to "svg", "png" or "jpg" by now, so it can serve as the
  // extension: "png" suggests "Zelqa-Figure.png".
  options.default_name = "Zelqa-Figure." + std::string(format);
  options.filters = {{context.english ? "Images" : "图片", {std::string(format)}}};
  const auto chosen = context.services.dialogs->choose_file(std::move(options));
  if (!chosen) return json(nullptr);
  // A bare file name such as "a.svg" has no parent path, which would leave no folder to validate
  // below.
  if (!chosen->has_parent_path()) return base::fail(std::string(kExportFolderInvalidText));
  TRY(app::validate_local_path(chosen->parent_path().native()));
  // Never over an existing file: the user picks another name.
  TRY(file_exists_error(write_new_file(*chosen, bytes), context.english));
  return json{{"path", app::path_to_text(*chosen)}};
}

// Shared by generate and patch because both register a cancellable request. The guard is a local
// of this function, so it lives until the task has returned.
base::Result<json> figure_model_edit(const FigureActionContext& context, FigureAction action) {
  TRY_ASSIGN(const std::string request_id, figure_request_id(context.body));
  TRY_ASSIGN(const FigureRequestGuard guard,
             context.services.requests->start(request_id, context.user.id));
  // A cancel that came between the registration and here.
  if (guard.cancelled()->load()) return base::fail(std::string(kFigureCancelledText));
  // Asked for only after the cancel check, so a request cancelled early does not reach for the
  // bridge.
  TRY_ASSIGN(const agent::bridge::CompanyLlm bridge, context.services.bridge());
  // Holds references to the local bridge and to the body, flag and user, so it must not outlive
  // this call; the tasks therefore have to finish their work before they return.
  const FigureModelRun run{
      .bridge = bridge, .body = context.body, .cancelled = guard.cancelled(), .user = context.user};
  if (action == FigureAction::Generate) return context.services.tasks.generate(run);
  TRY_ASSIGN(json answer, context.services.tasks.patch(run));
  // The object-level task does not look at the account after its answer.
  TRY_ASSIGN(const records::User now, context.services.signed_in_user());
  // If one user started the patch and another is signed in when it ends, the answer is dropped. A
  // failed sign-in check drops it as well and returns its own text.
  if (now.id != context.user.id) return base::fail(std::string(kAccountChangedText));
  return answer;
}

// Uses the same pair of request id and user id that figure_model_edit registered, so the cancel
// has to come from the account that started the edit.
base::Result<json> figure_cancel(const FigureActionContext& context) {
  TRY_ASSIGN(const std::string request_id, figure_request_id(context.body));
  TRY(context.services.requests->cancel(request_id, context.user.id));
  return json{{"ok", true}};
}

}  // namespace

// The closures keep their own copies of what they need, so the returned tasks stay usable after
// the arguments are gone.
FigureTasks figure_tasks_of_this_program(const app::AppPaths& paths, SignedInUser signed_in_user,
                                         PdfHelperServices pdf_helper) {
  FigureTasks tasks;
  tasks.generate = [signed_in_user](const FigureModelRun& run) {
    return figure_generate_task(run.bridge, run.body, run.cancelled, signed_in_user, run.user);
  };
  tasks.patch = [](const FigureModelRun& run) {
    return figure_patch_task(run.bridge, run.body, run.cancelled);
  };
  tasks.pdf_helper = [paths, pdf_helper = std::move(pdf_helper)](
                         PdfHelperAction action, const json& body, const records::User& user) {
    return run_pdf_helper(action, body, paths, user.id, pdf_helper);
  };
  tasks.chat_import = [signed_in_user](const json& body, const records::User& user) {
    return figure_chat_import(body, user.id, signed_in_user);
  };
  // The clock pointer shares ownership with an empty shared_ptr: it owns nothing and never deletes
  // the program-wide clock, yet it is not null, so the bridge's test for a set clock succeeds.
  FigureBridgeServices bridge{.signed_in_user = signed_in_user,
                              .clock = std::shared_ptr<base::Clock>(
                                  std::shared_ptr<base::Clock>(), &base::SystemClock::instance())};
  tasks.bridge = [root = paths.root, bridge = std::move(bridge)](std::string_view action,
                                                                 const json& body) {
    return figure_bridge_gui(bridge, root, action, body);
  };
  return tasks;
}

base::Result<json> figure_action(const FigureActionContext& context) {
  const auto action = find_figure_action(context.action);
  if (!action) return unsupported();
  const FigureTasks& tasks = context.services.tasks;
  // Without a default label, compilers that check switches over enums can warn when a new
  // enumerator has no case. The return after the switch covers a value outside the enum.
  switch (*action) {
    case FigureAction::Save:
      return figure_save(context);
    case FigureAction::Open:
      return figure_open(context);
    case FigureAction::OpenPath:
      return figure_open_path(context);
    case FigureAction::Export:
      return figure_export(context);
    case FigureAction::Generate:
    case FigureAction::Patch:
      return figure_model_edit(context, *action);
    case FigureAction::Cancel:
      return figure_cancel(context);
    case FigureAction::Fonts:
      return tasks.pdf_helper(PdfHelperAction::fonts, context.body, context.user);
    case FigureAction::PdfPrepare:
      return tasks.pdf_helper(PdfHelperAction::prepare, context.body, context.user);
    case FigureAction::PdfInspect:
      return tasks.pdf_helper(PdfHelperAction::inspect, context.body, context.user);
    case FigureAction::PdfImport:
      return tasks.pdf_helper(PdfHelperAction::import, context.body, context.user);
    case FigureAction::ChatImport:
      return tasks.chat_import(context.body, context.user);
  }
  return unsupported();
}

base::Result<json> figure_dispatch(const FigureActionServices& services, std::string_view action,
                                   const json& body) {
  // The bridge answers for itself: no sign-in check, no audit, no translation.
  if (action.size() >= 14 && action.starts_with("figure_bridge_"))
    return services.tasks.bridge(action, body);
  const bool english = drawing_in_english(body);
  // A failed sign-in returns before the audit, as there is no user id to log.
  auto user = services.signed_in_user();
  if (!user) return base::fail(figure_error_text(user.error().message, english));
  // Borrows the action, body, services and the local user, so it is valid only during this call.
  const FigureActionContext context{
      .action = action, .body = body, .services = services, .user = *user, .english = english};
  base::Result<json> outcome = figure_action(context);
  // Logged on success and failure alike, including an unknown action name that passed the sign-in
  // check. The failure's text is not part of the line.
  append_figure_audit(services.paths.logs,
                      figure_audit_line(action, outcome, user->id, services.clock->wall_now()));
  if (!outcome) return base::fail(figure_error_text(outcome.error().message, english));
  return outcome;
}

// For an export to "/a/b.svg" the line holds "ok" true and that path; a failure, a null answer or
// an answer without a text "path" gives null.
std::string figure_audit_line(std::string_view action, const base::Result<json>& outcome,
                              std::string_view user_id, base::Clock::WallTime now) {
  json path(nullptr);
  if (outcome && outcome->is_object()) {
    if (const auto member = outcome->find("path");
        member != outcome->end() && member->is_string()) {
      path = *member;
    }
  }
  // Floor rounds towards the past, so 1.9 s becomes 1 and -0.5 s becomes -1, which is then clamped
  // to 0 before the cast to unsigned.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  const json line{{"action", action},
                  {"ok", outcome.has_value()},
                  {"path", std::move(path)},
                  {"time", static_cast<std::uint64_t>(seconds < 0 ? 0 : seconds)},
                  {"userId", user_id}};
  // JSON escapes line breaks inside strings, so one entry stays on one line. Invalid UTF-8 in the
  // action name or path is replaced rather than thrown on, which would lose the action's answer.
  return line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

void append_figure_audit(const std::filesystem::path& logs, std::string_view line) {
  std::error_code error;
  // The error_code overload reports trouble without throwing, and a folder that already exists is
  // no error.
  std::filesystem::create_directories(logs, error);
  if (error) return;
  // The result is dropped on purpose: a failed append must not change the answer of an action that
  // has already run.
  static_cast<void>(base::append_entry(logs / std::string(kFigureAuditFile), line));
}

}  // namespace zelqa::figures

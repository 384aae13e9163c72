// The statistics task: the document "task.zelqa-stat.json" that the
// statistics view keeps its work in (table, kind, columns, options, request,
// source and the last rendered plot), and the three drawing actions around
// it: "stat_save" stores a task as a self-contained, reproducible folder in a
// project, "stat_open" reads a task document back, "stat_pdf" saves the
// current plot's PDF where the user chooses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.h"
#include "figures/drawing_actions.h"
#include "figures/drawing_command.h"

namespace zelqa::figures {

inline constexpr std::string_view kStatTaskFileName = "task.zelqa-stat.json";
inline constexpr std::string_view kStatTaskFolderPrefix = "Zelqa-统计绘图-";
// The version of the academic figure guidance that the academic-plot program
// follows, recorded in every manifest.
inline constexpr std::string_view kAcademicSkillVersion =
    "1df9940dd01ac939f072b12fe28d6353b79b90f9";

// What the task actions reach outside themselves.
struct StatTaskServices {
  std::shared_ptr<DrawingDialogs> dialogs;
  // The application's version, recorded in every manifest.
  std::string app_version;
  // Seconds since 1970 at the save.
  std::function<std::int64_t()> now_unix_seconds;
  // The UUID text that names a new task folder.
  std::function<std::string()> new_folder_id;
  // Writes one new file of the folder whole; a test plants failures here.
  std::function<base::Result<void>(const std::filesystem::path&, std::string_view)> write_file =
      write_new_file;
};

// Services with the system clock and random folder names.
StatTaskServices stat_task_services(std::shared_ptr<DrawingDialogs> dialogs,
                                    std::string app_version);

// "stat_save", "stat_open" and "stat_pdf" as the drawing command hands them on.
DrawingHandOn stat_task_actions(StatTaskServices services);

// Checks a task document and returns the render request it describes:
// {"data", "format", "kind", "lang", "options", "x", "y"} with 1-based x and y
// (a stored task keeps 0-based positions); members the document lacks are null.
base::Result<nlohmann::json> stat_task_parse(const nlohmann::json& document);

// "stat_save" with {"project", "task"}: a new folder "Zelqa-统计绘图-<uuid>" in
// the project, complete, or none at all. Answers {"path", "pngPath",
// "svgPath", "taskPath"}.
base::Result<nlohmann::json> stat_task_save(const StatTaskServices& services,
                                            const nlohmann::json& arguments);

// The folder's files, written new one by one into `folder` (which exists and
// is empty): the task document as `document_text`, the table, the programs,
// the reproduction script, the README, the result's report and images, and
// the manifest. `task` is what `stat_task_parse` made of `document`. The
// answer names the files as they will lie in `final_folder`.
base::Result<nlohmann::json> stat_task_write(
    const StatTaskServices& services, const std::filesystem::path& folder,
    const std::filesystem::path& final_folder, std::string_view document_text,
    const nlohmann::json& task, std::string_view options_tsv, const nlohmann::json& document);

// The six-line R script that redraws the task's plot in its folder.
std::string stat_reproduce_script(const nlohmann::json& task);

// "stat_open": the task document the user picks, checked: {"task", "path"},
// or null when the dialog was cancelled.
base::Result<nlohmann::json> stat_task_open(DrawingDialogs& dialogs);

// "stat_pdf" with {"pdf"}: the PDF saved where the user chooses: {"path"},
// or null when the dialog was cancelled.
base::Result<nlohmann::json> stat_pdf_save(DrawingDialogs& dialogs,
                                           const nlohmann::json& arguments);

}  // namespace zelqa::figures

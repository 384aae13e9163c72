/*
 * Checks statistics tasks and moves them between JSON and disk: a project folder that R can
 * redraw, a task file the user picks, or a single PDF. Saving and opening both put the document
 * through stat_task_parse, which yields the render request. A save builds its files from that
 * request and the document, while an open drops the request and answers with the document itself.
 * A save finishes its checks first, then fills a hidden folder, flushes it and renames it.
 * Failures travel back as results through TRY, and the action closure shares one read-only set of
 * services between calls.
 */
#include "figures/stat_tasks.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <system_error>
#include <utility>

#include "app/local_path.h"
#include "base/atomic_file.h"
#include "base/json_fields.h"
#include "base/json_strict.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "figures/figure_svg.h"
#include "figures/stat_r_programs.h"
#include "figures/stat_render.h"
#include "figures/stat_request.h"
#include "os/unique_fd.h"

namespace zelqa::figures {
namespace {

using nlohmann::json;

constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};
constexpr std::string_view kPdfSignature = "%PDF-";

constexpr std::size_t kProjectLimit = 8192;
constexpr std::size_t kTableNameLimit = 500;
constexpr std::size_t kMaxColumns = 1024;
constexpr std::size_t kColumnNameLimit = 512;
constexpr std::size_t kPromptLimit = 16'000;
// Measured on the compact JSON text of the source member, so quotes, keys and escapes count too.
constexpr std::size_t kSourceLimit = 8192;
// 32 MiB for PNG and PDF together, counted on the strings in the JSON and not on the bytes that
// stat_image_check returns.
constexpr std::size_t kImagesLimit = 33'554'432;
constexpr std::size_t kSvgLimit = 16'000'000;
constexpr std::uint64_t kMaxRows = 100'000;
constexpr std::size_t kMaxWarnings = 100;
constexpr std::size_t kWarningLimit = 2000;
constexpr std::size_t kReportLimit = 32'000;
constexpr std::size_t kEngineLimit = 4096;
// 64 MiB. The same limit bounds the text a save writes and the file an open reads, so a task that
// could be saved is not too large to open.
constexpr std::size_t kTaskFileLimit = 67'108'864;

constexpr std::string_view kNewFolderFailedText = "无法在项目中新建绘图任务文件夹";

// The column-valued options, in the order they are checked.
constexpr std::array<std::string_view, 7> kColumnOptions = {
    "labelColumn", "sizeColumn",  "colorColumn",     "pairColumn",
    "lowerColumn", "upperColumn", "annotationColumn"};

// The file names in this text must stay in step with what stat_task_write puts into the folder.
constexpr std::string_view kReadme =
    "Zelqa 统计绘图任务\n"
    "打开 task.zelqa-stat.json 可恢复输入、参数和结果。\n"
    "独立复现需要 R 4.4+ 和 ggplot2：在此文件夹运行 Rscript --vanilla reproduce.R。\n"
    "Windows 可使用完整安装中的 stat-r/bin/x64/Rscript.exe；macOS/Linux 使用已安装的 Rscript。\n"
    "脚本只按已选字段和参数绘图，不执行差异分析或富集分析。\n"
    "input.csv/tsv 是原始输入快照；data.txt 是供 plot.R 读取的同一份数据。\n"
    "运行后输出 preview.png、plot.pdf、plot.svg；result.* 保留本次保存结果，不会被复现脚本覆盖。\n";

// A present member whose value is not null.
bool has_value(const json& value, std::string_view name) {
  const json* member = base::find_member(value, name);
  return member != nullptr && !member->is_null();
}

// Nothing when the value is not an unsigned integer or exceeds kMaxRows. The bound on each count
// also keeps the sum in check_result from overflowing: it is at most 200,000.
std::optional<std::uint64_t> row_count(const json& value) {
  const auto count = base::json_integer<std::uint64_t>(value);
  if (!count || *count > kMaxRows) return std::nullopt;
  return count;
}

// The document as JSON text, or nothing when a text in it is not UTF-8.
std::optional<std::string> dump_checked(const json& value, int indent) {
  try {
    // The library's default error handler throws on bytes that are not UTF-8 instead of replacing
    // them. An indent of -1 gives the compact form on one line.
    return value.dump(indent);
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

// A member of the result, or null when there is no result or no such member.
json result_member(const json& result, std::string_view name) {
  const json* member = base::find_member(result, name);
  return member == nullptr ? json(nullptr) : *member;
}

// PNG, PDF and both row counts are required; svg, warnings, report and engine may be absent. The
// image checks must come first, because the size sum below reads both members as strings without
// testing them again.
base::Result<void> check_result(const json& result) {
  TRY(stat_image_check(result, "png", kPngSignature));
  TRY(stat_image_check(result, "pdf", kPdfSignature));
  // Both passed the image check, so both are strings.
  if (result["png"].get_ref<const std::string&>().size() +
          result["pdf"].get_ref<const std::string&>().size() >
      kImagesLimit) {
    return base::fail("任务图片数据过大");
  }
  // Tested for presence only, so an explicit null goes on to stat_text_option; the engine further
  // down is skipped when it is null.
  if (const json* svg = base::find_member(result, "svg")) {
    TRY_ASSIGN(const std::string text, stat_text_option(*svg, kSvgLimit));
    if (text.size() > kSvgLimit) return base::fail("任务SVG过大");
    // Serves as a check: an SVG that is refused fails the whole result, and nothing here changes
    // the stored text.
    TRY(sanitize_svg(text));
  }
  const auto used = row_count(base::member_or_null(result, "used"));
  const auto skipped = row_count(base::member_or_null(result, "skipped"));
  // Each count may pass alone while the sum does not: 60,000 used and 50,000 skipped make 110,000
  // and are refused, 60,000 and 40,000 just fit.
  if (!used || !skipped || *used + *skipped > kMaxRows) return base::fail("结果行数无效");
  if (const json* warnings = base::find_member(result, "warnings")) {
    if (!warnings->is_array() || warnings->size() > kMaxWarnings) return base::fail("结果提示无效");
    for (const json& warning : *warnings) TRY(stat_text_option(warning, kWarningLimit));
  }
  if (const json* report = base::find_member(result, "report"))
    TRY(stat_text_option(*report, kReportLimit));
  if (has_value(result, "engine")) TRY(stat_text_option(result["engine"], kEngineLimit));
  return base::ok();
}

// An R string literal; the task's values are words and numbers, quoted all
// the same.
std::string r_string(std::string_view text) {
  std::string quoted = "\"";
  for (const char c : text) {
    // A backslash goes before quotes and backslashes, so a"b\c becomes "a\"b\\c" and cannot end
    // the literal early.
    if (c == '"' || c == '\\') quoted.push_back('\\');
    quoted.push_back(c);
  }
  quoted.push_back('"');
  return quoted;
}

// Empty when the member is missing or not a string. The view points into the task's own string, so
// the task must outlive it unchanged.
std::string_view task_text(const json& task, std::string_view name) {
  const json& value = base::member_or_null(task, name);
  return value.is_string() ? std::string_view(value.get_ref<const std::string&>())
                           : std::string_view();
}

// Everything but "tsv" counts as CSV. The folder's input file and the manifest's inputFile both
// take their name from here, so they agree.
std::string_view input_file_name(const json& task) {
  return task_text(task, "format") == "tsv" ? "input.tsv" : "input.csv";
}

// The hashes cover the same texts that stat_task_write stores: the input data, the options and the
// two R programs. A later change to one of those files therefore shows against the manifest.
// Without a result, its four members are recorded as null.
json manifest(const StatTaskServices& services, const json& task, std::string_view options_tsv,
              const json& document) {
  const json& result = base::member_or_null(document, "result");
  // A missing clock gives 0, and a time before 1970 is recorded as 0 further down.
  const std::int64_t now = services.now_unix_seconds ? services.now_unix_seconds() : 0;
  return json{{"academicScriptSha256", sha256_hex(stat_academic_program())},
              {"academicSkillVersion", kAcademicSkillVersion},
              {"applicationVersion", services.app_version},
              {"createdUnixSeconds", now < 0 ? 0 : now},
              {"engine", result_member(result, "engine")},
              {"format", "zelqa-stat-manifest"},
              {"inputFile", input_file_name(task)},
              {"inputSha256", sha256_hex(task_text(task, "data"))},
              {"kind", base::member_or_null(task, "kind")},
              {"options", base::member_or_null(task, "options")},
              {"optionsSha256", sha256_hex(options_tsv)},
              {"prompt", base::member_or_null(document, "prompt")},
              {"scriptSha256", sha256_hex(stat_plot_program())},
              {"skipped", result_member(result, "skipped")},
              {"source", base::member_or_null(document, "source")},
              {"used", result_member(result, "used")},
              {"version", 1},
              {"warnings", result_member(result, "warnings")}};
}

// Flushes a folder's entries to disk; a failure leaves them only less durable.
void sync_folder(const std::filesystem::path& folder) {
  // Syncing a file does not by itself make its directory entry durable, so the folder is opened
  // and synced as well.
  const os::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) static_cast<void>(::fsync(fd.get()));
}

// Gives the filled folder its name, never over another folder, not even an
// empty one of the same name.
bool publish_folder(const std::filesystem::path& staging, const std::filesystem::path& target) {
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  // EINVAL means the file system does not know the flag, ENOSYS that the kernel lacks the call.
  // Other errors, such as EEXIST for a taken name, are final and must not reach the fallback.
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the no-replace rename: claim the name with a folder
  // of our own first; only that empty folder is then replaced.
  if (::mkdir(target.c_str(), 0777) != 0) return false;
  // A plain rename replaces a directory only while it is empty. If something was put into the
  // claimed folder meanwhile, this fails and nothing is overwritten.
  if (::rename(staging.c_str(), target.c_str()) == 0) return true;
  // Removes the claimed folder only if it is still empty, so files that others put there survive.
  static_cast<void>(::rmdir(target.c_str()));
  return false;
}

// Errors are dropped because the callers are already reporting the failure that led to the
// cleanup.
void remove_folder(const std::filesystem::path& folder) {
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

}  // namespace

// Leaves write_file alone, so it keeps the default writer set in the struct.
StatTaskServices stat_task_services(std::shared_ptr<DrawingDialogs> dialogs,
                                    std::string app_version) {
  StatTaskServices services;
  services.dialogs = std::move(dialogs);
  services.app_version = std::move(app_version);
  services.now_unix_seconds = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  services.new_folder_id = [] { return base::new_uuid_text(); };
  return services;
}

// The clock is not asserted, since the manifest copes without one. Copies of the returned closure
// share one constant set of services through the shared pointer.
DrawingHandOn stat_task_actions(StatTaskServices services) {
  ZELQA_ASSERT(services.dialogs != nullptr && services.new_folder_id && services.write_file,
               "the statistics task actions need their dialogs, folder names and writer");
  auto shared = std::make_shared<const StatTaskServices>(std::move(services));
  return [shared](std::string_view action, const json& body) -> base::Result<json> {
    if (action == "stat_save") return stat_task_save(*shared, body);
    if (action == "stat_open") return stat_task_open(*shared->dialogs);
    if (action == "stat_pdf") return stat_pdf_save(*shared->dialogs, body);
    return base::fail(std::string(kActionUnsupportedText));
  };
}

// The checks run from cheap identity tests to the stored result, and the first failure ends them.
// The document is not altered; the caller gets a separate request object.
base::Result<json> stat_task_parse(const json& document) {
  const json& format = base::member_or_null(document, "format");
  // An empty optional compares unequal to 1, so a version that is missing or not an integer is
  // refused by the same test below.
  const auto version = base::json_integer<std::int64_t>(base::member_or_null(document, "version"));
  if (!format.is_string() || format.get_ref<const std::string&>() != "zelqa-stat-task" ||
      version != 1) {
    return base::fail("不是受支持的统计绘图任务");
  }
  const json& table = base::member_or_null(document, "table");
  TRY(stat_text_option(base::member_or_null(table, "name"), kTableNameLimit));
  const json& columns = base::member_or_null(table, "columns");
  if (!columns.is_array() || columns.empty() || columns.size() > kMaxColumns)
    return base::fail("任务数据列无效");
  for (const json& column : columns) {
    TRY_ASSIGN(const std::string name, stat_text_option(column, kColumnNameLimit));
    if (base::is_blank(name)) return base::fail("任务数据列名不能为空");
  }

  TRY_ASSIGN(const unsigned x, task_axis_column(document, "x"));
  TRY_ASSIGN(const unsigned y, task_axis_column(document, "y"));
  const json& options = base::member_or_null(document, "options");
  // Built from named members only. An absent one becomes null here, and stat_request_parse decides
  // whether that is acceptable.
  json task{{"data", base::member_or_null(table, "data")},
            {"format", base::member_or_null(table, "format")},
            {"kind", base::member_or_null(document, "kind")},
            {"lang", base::member_or_null(document, "lang")},
            {"options", options},
            {"x", x},
            {"y", y}};
  // Only the verdict counts; the parsed form is dropped and the task is returned as assembled
  // above.
  TRY(stat_request_parse(task));

  // These options name columns, so they are checked against this table's own column list. Options
  // that are not an object have none to check.
  if (options.is_object()) {
    for (const std::string_view key : kColumnOptions) {
      if (const json* column = base::find_member(options, key))
        TRY(task_column_ref(columns, *column));
    }
    if (const json* heatmap = base::find_member(options, "heatmapColumns");
        heatmap != nullptr && heatmap->is_array()) {
      for (const json& column : *heatmap) TRY(task_column_ref(columns, column));
    }
  }
  if (has_value(document, "prompt")) TRY(stat_text_option(document["prompt"], kPromptLimit));

  // The dump is made only to be measured. A missing source becomes the four bytes "null" and
  // passes.
  const auto source = dump_checked(base::member_or_null(document, "source"), -1);
  if (!source) return base::fail("输入来源无效");
  if (source->size() > kSourceLimit) return base::fail("输入来源信息过长");

  if (has_value(document, "result")) TRY(check_result(document["result"]));
  return task;
}

// The script starts plot.R in a second Rscript process, handing over kind, format, x, y, language
// and "export" in that order. plot.R reads them by position, so both must change together.
std::string stat_reproduce_script(const json& task) {
  // Any language but "en" falls back to "zh".
  const std::string lang = task_text(task, "lang") == "en" ? "en" : "zh";
  const auto number = [&task](std::string_view axis) {
    // Axis positions are quoted like text: 3 becomes "3", and a missing or unreadable one becomes
    // an empty literal.
    const auto value = base::json_integer<std::uint64_t>(base::member_or_null(task, axis));
    return r_string(value ? std::to_string(*value) : std::string());
  };
  std::string script;
  // Rscript passes the script's path as --file=. It is absent when the code is pasted into a
  // session, and then the script stops, because it could not find its own folder.
  script += "file_arg <- grep(\"^--file=\", commandArgs(trailingOnly = FALSE), value = TRUE)\n";
  script += "if (length(file_arg) == 0L) stop(\"Run with Rscript --vanilla reproduce.R\")\n";
  // plot.R is named relative to the folder, so the working directory must be the script's own,
  // wherever it was started from.
  script += "setwd(dirname(normalizePath(sub(\"^--file=\", \"\", file_arg[[1L]]))))\n";
  // Takes the Rscript of the R installation that is already running, not whichever one the search
  // path holds.
  script +=
      "rscript <- file.path(R.home(\"bin\"), if (.Platform$OS.type == \"windows\") \"Rscript.exe\" "
      "else "
      "\"Rscript\")\n";
  script += "status <- system2(rscript, c(\"--vanilla\", \"--encoding=UTF-8\", \"plot.R\", " +
            r_string(task_text(task, "kind")) + ", " + r_string(task_text(task, "format")) + ", " +
            number("x") + ", " + number("y") + ", " + r_string(lang) + ", \"export\"))\n";
  // identical() also compares types, hence the conversion: a double 0 would not equal 0L.
  script += "if (!identical(as.integer(status), 0L)) stop(\"Plot failed\")\n";
  return script;
}

// Stops at the first write that fails and leaves the earlier files in place; stat_task_save
// removes the folder. The document must have passed stat_task_parse.
base::Result<json> stat_task_write(const StatTaskServices& services,
                                   const std::filesystem::path& folder,
                                   const std::filesystem::path& final_folder,
                                   std::string_view document_text, const json& task,
                                   std::string_view options_tsv, const json& document) {
  const auto& write = services.write_file;
  const std::string_view data = task_text(task, "data");
  TRY(write(folder / kStatTaskFileName, document_text));
  TRY(write(folder / input_file_name(task), data));
  TRY(write(folder / "data.txt", data));
  TRY(write(folder / "options.tsv", options_tsv));
  TRY(write(folder / "plot.R", stat_plot_program()));
  TRY(write(folder / "stat_academic.R", stat_academic_program()));
  TRY(write(folder / "reproduce.R", stat_reproduce_script(task)));
  TRY(write(folder / "README.txt", kReadme));

  const json& result = base::member_or_null(document, "result");
  const bool has_result = !result.is_null();
  const json& svg = base::member_or_null(result, "svg");
  if (has_result) {
    if (const json& report = base::member_or_null(result, "report"); report.is_string()) {
      TRY(write(folder / "figure-report.md", report.get_ref<const std::string&>()));
    }
    // The check ran during parsing too, but its output was dropped there. This call is made for
    // the bytes it returns.
    TRY_ASSIGN(const std::string png, stat_image_check(result, "png", kPngSignature));
    TRY(write(folder / "result.png", png));
    TRY_ASSIGN(const std::string pdf, stat_image_check(result, "pdf", kPdfSignature));
    TRY(write(folder / "result.pdf", pdf));
    if (svg.is_string()) TRY(write(folder / "result.svg", svg.get_ref<const std::string&>()));
  }

  const auto record = dump_checked(manifest(services, task, options_tsv, document), 2);
  if (!record) return base::fail("无法保存任务记录");
  TRY(write(folder / "manifest.json", *record));

  // Paths are built on the final folder, though the files still lie in the staging one. They hold
  // only once the rename has succeeded.
  const auto path_or_null = [&final_folder](bool written, std::string_view name) {
    return written ? json(app::path_to_text(final_folder / name)) : json(nullptr);
  };
  return json{{"path", app::path_to_text(final_folder)},
              {"pngPath", path_or_null(has_result, "result.png")},
              {"svgPath", path_or_null(has_result && svg.is_string(), "result.svg")},
              {"taskPath", app::path_to_text(final_folder / kStatTaskFileName)}};
}

// Everything that can be refused is checked or converted before the first mkdir, so a bad request
// leaves no trace on disk. After that, both failure paths remove the staging folder.
base::Result<json> stat_task_save(const StatTaskServices& services, const json& arguments) {
  TRY_ASSIGN(const std::string_view project_text,
             body_text_field(arguments, "project", kProjectLimit));
  TRY(app::validate_local_path(project_text));
  const std::filesystem::path project(project_text);
  std::error_code error;
  // With the error code argument, an unreadable or missing path gives false instead of throwing.
  if (!std::filesystem::is_directory(project, error))
    return base::fail("请选择有效的本地项目文件夹");

  const json& document = base::member_or_null(arguments, "task");
  TRY_ASSIGN(const json task, stat_task_parse(document));
  const auto document_text = dump_checked(document, 2);
  if (!document_text) return base::fail("任务无法保存");
  if (document_text->size() > kTaskFileLimit) return base::fail("任务文件过大");
  TRY_ASSIGN(const std::string options_tsv,
             stat_options_parse(base::member_or_null(task, "options")));

  // The folder is filled under a hidden name and appears under its own name
  // only whole: a failure, or a crash, never leaves a task folder that looks
  // complete and is not.
  const std::string id = services.new_folder_id();
  const std::filesystem::path final_folder = project / (std::string(kStatTaskFolderPrefix) + id);
  // Lies in the same parent as the final folder, because a rename cannot cross file systems. For
  // the id "abc" the names are "Zelqa-统计绘图-abc" and ".Zelqa-统计绘图-abc.partial".
  const std::filesystem::path staging =
      project / ("." + std::string(kStatTaskFolderPrefix) + id + ".partial");
  // Fails when the name is taken, which guarantees the new, empty folder that stat_task_write
  // expects.
  if (::mkdir(staging.c_str(), 0777) != 0) return base::fail(std::string(kNewFolderFailedText));
  auto reply =
      stat_task_write(services, staging, final_folder, *document_text, task, options_tsv, document);
  if (!reply) {
    remove_folder(staging);
    return reply;
  }
  // The entries inside are flushed before the rename, and the project folder after it, so the new
  // name does not reach the disk ahead of its contents.
  sync_folder(staging);
  if (!publish_folder(staging, final_folder)) {
    remove_folder(staging);
    return base::fail(std::string(kNewFolderFailedText));
  }
  sync_folder(project);
  return reply;
}

// A cancelled dialog answers null, which keeps it apart from a failure.
base::Result<json> stat_task_open(DrawingDialogs& dialogs) {
  shell::FileDialogOptions options;
  options.kind = shell::FileDialogKind::PickFile;
  options.filters = {{"Zelqa 统计绘图任务", {"json"}}};
  const auto chosen = dialogs.choose_file(std::move(options));
  if (!chosen) return json(nullptr);
  if (chosen->empty()) return base::fail("任务文件路径无效");
  const std::string path = chosen->native();
  TRY(app::validate_local_path(path));
  TRY_ASSIGN(const std::string bytes, read_file_limited(*chosen, kTaskFileLimit));
  auto document = base::parse_json_strict(bytes, {}, base::RepeatedKeys::Last);
  if (!document) return base::fail("不是有效的统计绘图任务文件");
  // Runs only as a check; the document goes back as it was read, with its column positions
  // unconverted.
  TRY(stat_task_parse(*document));
  return json{{"path", app::path_to_text(*chosen)}, {"task", std::move(*document)}};
}

// The PDF is checked before the dialog opens, so the user is not asked to place data that would be
// refused.
base::Result<json> stat_pdf_save(DrawingDialogs& dialogs, const json& arguments) {
  TRY_ASSIGN(const std::string pdf, stat_image_check(arguments, "pdf", kPdfSignature));
  shell::FileDialogOptions options;
  options.kind = shell::FileDialogKind::SaveFile;
  options.default_name = "statistical-plot.pdf";
  options.filters = {{"PDF", {"pdf"}}};
  const auto chosen = dialogs.choose_file(std::move(options));
  if (!chosen) return json(nullptr);
  if (chosen->empty()) return base::fail("保存位置无效");
  std::string extension = chosen->extension().native();
  // The cast is needed because tolower is undefined for negative char values. Lowercasing lets
  // "Plot.PDF" pass.
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A name without the extension is refused, not completed: adding ".pdf" could hit a file that
  // the dialog did not ask about.
  if (extension != ".pdf") return base::fail("请选择 .pdf 文件名");
  if (!chosen->has_parent_path() || chosen->parent_path().empty())
    return base::fail("保存位置无效");
  TRY(app::validate_local_path(chosen->parent_path().native()));
  // The dialog asked before an existing file is replaced; the new PDF takes
  // its place whole or not at all.
  if (!base::write_file_atomically(*chosen, pdf)) return base::fail("PDF 保存失败");
  return json{{"path", app::path_to_text(*chosen)}};
}

}  // namespace zelqa::figures

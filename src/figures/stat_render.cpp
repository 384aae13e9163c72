/*
 * Draws one statistics plot by running R as a separate process and returns the results as JSON.
 * The checked request becomes files in a new private folder, R runs there with a rebuilt
 * environment and a time limit, and its exit status decides whether an error code or the row
 * counts and images are read back. Data passes between the two sides through files and the command
 * line, and each file is read under a size limit. The folder lives as long as the render and is
 * removed on every return path. Two further helpers resolve the column references of a task.
 */
#include "figures/stat_render.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <system_error>
#include <vector>

#include "base/base64.h"
#include "base/random.h"
#include "base/read_file.h"
#include "base/utf8.h"
#include "figures/figure_svg.h"
#include "figures/stat_r_programs.h"
#include "figures/stat_request.h"
#include "os/pipe_io.h"
#include "os/platform_paths.h"
#include "os/process_tree.h"
#include "os/unique_fd.h"

namespace zelqa::figures {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr std::string_view kWorkFolderText = "无法建立绘图临时目录";
constexpr std::string_view kDataWriteText = "无法准备绘图数据";
constexpr std::string_view kOptionsWriteText = "无法准备绘图参数";
constexpr std::string_view kPlotProgramText = "无法准备绘图脚本";
constexpr std::string_view kAcademicProgramText = "无法准备绘图组件";
constexpr std::string_view kExportOptionText = "无法准备导出设置";
constexpr std::string_view kLogFilesText = "无法建立绘图日志";
constexpr std::string_view kStartText = "无法启动统计绘图组件，请检查完整安装环境。";
constexpr std::string_view kProcessStateText = "无法读取绘图进程状态";
constexpr std::string_view kRowCountText = "无法读取绘图行数";
constexpr std::string_view kExportFormatText = "导出格式无效";
constexpr std::string_view kReportEncodingText = "报告编码无效";
constexpr std::string_view kResultFormatText = "绘图结果格式无效";
constexpr std::string_view kImagesTooLargeText = "图像结果过大，请减小尺寸或数据量";
constexpr std::string_view kSvgEncodingText = "SVG 编码无效";
constexpr std::string_view kFileUnreadableText = "绘图文件无法读取";
constexpr std::string_view kFileTooLargeText = "绘图文件过大，请减小尺寸或数据量";
constexpr std::string_view kFileGrewText = "绘图文件过大";
constexpr std::string_view kTaskColumnMissingText = "任务参数使用了不存在的数据列";
constexpr std::string_view kTaskAxisText = "任务选择列无效";

constexpr std::size_t kLogLimit = 65'536;
constexpr std::size_t kImageLimit = 16'777'216;
constexpr std::size_t kReportLimit = 32'000;
// Bounds the PNG and PDF texts together. Each file may pass its own limit and the pair still fail:
// two files of 16,777,216 bytes encode to about 22.4 million characters each, 44.7 million in all.
constexpr std::size_t kBase64Limit = 33'554'432;
constexpr std::size_t kSvgLimit = 16'000'000;
constexpr std::size_t kWarningsLimit = 16'384;
constexpr std::size_t kEngineLimit = 4'096;
constexpr std::uint64_t kRowLimit = 100'000;
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";
constexpr std::string_view kExportRasterRow = "\"exportRaster\"\t\"TRUE\"\n";

// Searched from the top by substring, so the first row whose code occurs wins. A new code that
// contains an existing one, such as one that begins with INVALID_P, has to stand above it.
constexpr struct {
  std::string_view code;
  std::string_view message;
} kRErrors[] = {
    {"INVALID_FEATURES", "请至少选择两个有效数值列。"},
    {"PCA_ROWS", "至少需要三个完整观测；请检查缺失值。"},
    {"ROC_CLASSES", "ROC 需要两种真实类别，并明确指定其中的阳性类别。"},
    {"INVALID_INTERVAL", "区间需满足下限 ≤ 估计值 ≤ 上限。"},
    {"PAIR_GROUPS", "配对图需要 2 至 60 个条件。"},
    {"DUPLICATE_PAIR", "同一个体在同一条件下有重复记录，请先明确分析单位。"},
    {"INVALID_MEMBERSHIP", "UpSet 集合列只能包含 0、1 或缺失值。"},
    {"UPSET_LIMIT", "UpSet 最多支持 12 个集合、200 个观测交集；不会自动截取数据。"},
    {"INVALID_ANNOTATION", "注释列需完整且最多 60 个类别。"},
    {"RASTER_LIMIT", "导出尺寸过大或 DPI 无效，请降低尺寸或选择 144/300/600 dpi。"},
    {"MISSING_GGPLOT2", "ggplot2 无法加载，请使用完整安装包修复统计绘图组件。"},
    {"INVALID_OPTIONS", "绘图参数无效，请检查样式设置。"},
    {"INVALID_P", "P 值须为 0 至 1，不能使用已经取负对数的列。"},
    {"INVALID_RATIO", "富集比例须为 0 至 1 的数值或有效的 a/b 比值。"},
    {"INVALID_COUNT", "富集计数须为正整数。"},
    {"DUPLICATE_LABEL", "热图行标识不能重复，请检查所选列。"},
    {"HEATMAP_LIMIT", "热图最多支持 200 行、50 个数值列。"},
    {"ZERO_VARIANCE", "标准化列或行含零方差，请关闭标准化或检查数据。"},
    {"MISSING_HEATMAP", "含缺失值的热图暂不支持聚类或标准化。"},
    {"TOO_FEW", "密度图和小提琴图每组至少需要两个有效观测值。"},
    {"NOT_NUMERIC", "数值列含有非数值，请检查列选择或数据。"},
    {"EMPTY_DATA", "所选列没有可绘制的有效数据。"},
    {"GROUP_LIMIT", "分组超过 60 个，请检查分组列。"},
    {"ROW_LIMIT", "请导入含 1 至 100000 行数据的表格。"},
    {"INVALID_TABLE", "表格格式无效，请检查分隔符和每行列数。"},
};

// The render's own folder: made new, owner-only, under a name nobody could
// have guessed and taken first; removed with everything in it when the render
// ends, however it ends.
class WorkFolder {
 public:
  static base::Result<WorkFolder> create(const fs::path& temp_root) {
    std::error_code error;
    // The error code can only be set when the system's temporary folder is asked for; a given root
    // is first tested by mkdir.
    const fs::path root = temp_root.empty() ? fs::temp_directory_path(error) : temp_root;
    if (error) return base::fail(std::string(kWorkFolderText));
    constexpr std::string_view kLetters =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // A name already taken is drawn again; running out of tries means
    // something else is wrong with the folder.
    for (int attempt = 0; attempt < 64; ++attempt) {
      std::string name = ".tmp";
      while (name.size() < 10) {
        // A byte of 65 gives 65 % 62 = 3, the letter D. Bytes from 248 to 255 add nothing and the
        // loop draws again, so the name still ends up with six random letters.
        unsigned char byte = 0;
        base::fill_random(&byte, 1);
        // 248 is the largest multiple of 62 below 256: no letter is favoured.
        if (byte < 248) name += kLetters[byte % kLetters.size()];
      }
      fs::path path = root / name;
      // mkdir fails if anything already has this name, even a symbolic link, so success proves
      // that the folder is new. Creating it and setting owner-only access happen in one call.
      if (::mkdir(path.c_str(), 0700) == 0) return WorkFolder(std::move(path));
      if (errno != EEXIST) break;
    }
    return base::fail(std::string(kWorkFolderText));
  }

  // The source is left with an empty path, which its destructor skips. Without that, handing the
  // folder out of create would delete it before its first use.
  WorkFolder(WorkFolder&& other) noexcept : path_(std::exchange(other.path_, fs::path())) {}
  WorkFolder& operator=(WorkFolder&&) = delete;
  ~WorkFolder() {
    if (path_.empty()) return;
    std::error_code ignored;
    // A destructor has no way to report a failed removal, so the error is dropped and the render's
    // own result stands.
    fs::remove_all(path_, ignored);
  }

  const fs::path& path() const { return path_; }
  fs::path operator/(std::string_view name) const { return path_ / name; }

 private:
  explicit WorkFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

base::Result<os::UniqueFd> create_file(const fs::path& path, std::string_view failure) {
  // O_NOFOLLOW refuses a symbolic link in place of the file, and O_CLOEXEC keeps this descriptor
  // from being inherited by a started program.
  os::UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return base::fail(std::string(failure));
  return fd;
}

base::Result<void> write_file(const fs::path& path, std::string_view bytes,
                              std::string_view failure) {
  TRY_ASSIGN(os::UniqueFd fd, create_file(path, failure));
  if (!os::write_all(fd.get(), bytes)) return base::fail(std::string(failure));
  // Some write errors only show up at close, so its result counts. The descriptor is released
  // first, or the destructor would close it a second time.
  if (::close(fd.release()) != 0) return base::fail(std::string(failure));
  return base::ok();
}

// The tokens of `text` between runs of white space.
std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> tokens;
  std::size_t start = std::string_view::npos;
  std::size_t at = 0;
  while (at < text.size()) {
    // A byte that does not decode counts as one non-space byte, so the scan moves on and the byte
    // stays in its token. The tokens are views into the text, which has to outlive them.
    const auto sequence = base::decode_utf8_sequence(text.substr(at));
    const std::size_t length = sequence ? sequence->length : 1;
    const bool space = sequence && base::is_unicode_white_space(sequence->code_point);
    if (space && start != std::string_view::npos) {
      tokens.push_back(text.substr(start, at - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = at;
    }
    at += length;
  }
  if (start != std::string_view::npos) tokens.push_back(text.substr(start));
  return tokens;
}

struct RowCounts {
  std::uint64_t used = 0;
  std::uint64_t skipped = 0;
};

// Exactly two unsigned whole numbers among the words R printed, together at
// most the row limit.
base::Result<RowCounts> row_counts(std::string_view printed) {
  // Words that are not wholly digits are passed over. From "[1] 95 5" the first word is rejected
  // at its bracket, leaving 95 used and 5 skipped rows; "12.5" stops at the point and does not
  // count either.
  std::vector<std::uint64_t> numbers;
  for (std::string_view token : split_white_space(printed)) {
    std::uint64_t n = 0;
    const char* end = token.data() + token.size();
    auto [stop, error] = std::from_chars(token.data(), end, n);
    if (error == std::errc() && stop == end) numbers.push_back(n);
  }
  // Each number is bounded before the two are added, so the sum cannot wrap around. 60,000 and
  // 50,000 pass singly but fail together.
  if (numbers.size() != 2 || numbers[0] > kRowLimit || numbers[1] > kRowLimit ||
      numbers[0] + numbers[1] > kRowLimit) {
    return base::fail(std::string(kRowCountText));
  }
  return RowCounts{numbers[0], numbers[1]};
}

bool file_exists(const fs::path& path) {
  std::error_code error;
  // Looks at the entry itself without following a link. A status that cannot be read counts as
  // absent.
  return fs::exists(fs::symlink_status(path, error));
}

// Ends R with whatever it started, and reaps it.
void end_r(os::Child& child) {
  // The results of these calls are ignored because wait_for_r already has an error to return. The
  // wait comes last, so that the ended process does not stay behind as a zombie.
  const pid_t pid = child.pid();
  (void)os::kill_processes_and_descendants(std::span(&pid, 1), std::span(&pid, 1));
  (void)child.kill();
  (void)child.wait();
}

base::Result<os::ExitStatus> wait_for_r(os::Child& child, const StatRenderSettings& settings) {
  // A steady clock keeps the limit true when the system time is changed during a run.
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    if (spent >= settings.time_limit) {
      end_r(child);
      return base::fail(std::string(kStatTimeoutText));
    }
    // Wakes as soon as R ends, or after one poll interval.
    auto status = child.wait_for(std::min(settings.poll_interval, settings.time_limit - spent));
    if (!status) {
      end_r(child);
      return base::fail(std::string(kProcessStateText));
    }
    // An empty inner value means that R is still running, and the loop goes round again.
    if (*status) return **status;
  }
}

base::Result<Json> read_outputs(const WorkFolder& folder, bool export_raster, RowCounts rows) {
  // An export returns the high-resolution PNG alone; the preview, report and row counts are left
  // out of the reply.
  if (export_raster) {
    TRY_ASSIGN(std::string png, read_file_limited(folder / "export.png", kImageLimit));
    if (!png.starts_with(kPngSignature)) return base::fail(std::string(kExportFormatText));
    return Json{{"png", base::base64_encode(png)}};
  }

  TRY_ASSIGN(std::string report, read_file_limited(folder / "figure-report.md", kReportLimit));
  if (!base::is_valid_utf8(report)) return base::fail(std::string(kReportEncodingText));
  TRY_ASSIGN(std::string png, read_file_limited(folder / "preview.png", kImageLimit));
  TRY_ASSIGN(std::string pdf, read_file_limited(folder / "plot.pdf", kImageLimit));
  if (!png.starts_with(kPngSignature) || pdf.size() <= 4 || !pdf.starts_with("%PDF-")) {
    return base::fail(std::string(kResultFormatText));
  }
  std::string png_text = base::base64_encode(png);
  std::string pdf_text = base::base64_encode(pdf);
  if (png_text.size() + pdf_text.size() > kBase64Limit)
    return base::fail(std::string(kImagesTooLargeText));
  TRY_ASSIGN(std::string svg, read_file_limited(folder / "plot.svg", kSvgLimit));
  // The SVG and the report go into the JSON as plain text, not base64, and the JSON writer by
  // default throws on invalid UTF-8. Bad bytes are therefore refused here.
  if (!base::is_valid_utf8(svg)) return base::fail(std::string(kSvgEncodingText));
  TRY(sanitize_svg(svg));

  Json warnings = Json::array();
  if (file_exists(folder / "warnings.txt")) {
    TRY_ASSIGN(std::string bytes, read_file_limited(folder / "warnings.txt", kWarningsLimit));
    // Warnings are repaired where their bytes are invalid, not refused as the report is. The
    // repaired text needs a name of its own, since the pieces below are views into it.
    const std::string text = base::lossy_utf8_per_part(bytes);
    std::string_view rest = text;
    for (;;) {
      const std::size_t end = rest.find('\n');
      // When no newline is left, end is npos and the piece is the whole rest, so a last line
      // without a newline is kept too.
      const std::string_view piece = rest.substr(0, end);
      if (!base::is_blank(piece)) warnings.push_back(std::string(piece));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  // Stays null in the reply when R left no engine file.
  Json engine = nullptr;
  if (file_exists(folder / "engine.txt")) {
    TRY_ASSIGN(std::string bytes, read_file_limited(folder / "engine.txt", kEngineLimit));
    engine = std::string(base::trim_unicode(base::lossy_utf8_per_part(bytes)));
  }

  Json reply = Json::object();
  reply["png"] = std::move(png_text);
  reply["pdf"] = std::move(pdf_text);
  reply["svg"] = std::move(svg);
  reply["used"] = rows.used;
  reply["skipped"] = rows.skipped;
  reply["warnings"] = std::move(warnings);
  reply["engine"] = std::move(engine);
  reply["report"] = std::move(report);
  return reply;
}

}  // namespace

base::Result<nlohmann::json> stat_render(const nlohmann::json& request,
                                         const std::filesystem::path& stat_r_dir,
                                         bool export_raster, const StatRenderSettings& settings) {
  TRY_ASSIGN(StatRenderRequest parsed, stat_request_parse(request));
  // Declared before the log descriptors and the child, so it is destroyed after them, and any
  // early return below still removes the folder.
  TRY_ASSIGN(WorkFolder folder, WorkFolder::create(settings.temp_root));
  TRY(write_file(folder / "data.txt", parsed.data, kDataWriteText));
  TRY(write_file(folder / "options.tsv", parsed.options_tsv, kOptionsWriteText));
  TRY(write_file(folder / "plot.R", stat_plot_program(), kPlotProgramText));
  TRY(write_file(folder / "stat_academic.R", stat_academic_program(), kAcademicProgramText));
  // Has to follow the writing of options.tsv, because the row is appended and the file is not
  // created there.
  if (export_raster && !export_raster_option(folder / "options.tsv")) {
    return base::fail(std::string(kExportOptionText));
  }

  TRY_ASSIGN(os::SpawnOptions command, stat_r_command(stat_r_dir, folder.path()));
  // The output goes to files and not pipes: nothing reads it while R runs, and a full pipe would
  // block R until the time limit.
  TRY_ASSIGN(os::UniqueFd out, create_file(folder / "stdout.txt", kLogFilesText));
  TRY_ASSIGN(os::UniqueFd err, create_file(folder / "stderr.txt", kLogFilesText));
  // Any value other than "en", or none, selects Chinese. The object and presence tests come first,
  // since reading a missing key of a const JSON value is undefined.
  const bool english = request.is_object() && request.contains("lang") && request["lang"] == "en";
  // The order is fixed: options for R itself stand before the script name, and what follows it are
  // the script's own arguments. --vanilla keeps R from loading profiles or a saved workspace. The
  // bare name plot.R is found through the working folder set below.
  for (std::string_view arg : {std::string_view("--vanilla"), std::string_view("--encoding=UTF-8"),
                               std::string_view("plot.R"), parsed.kind, parsed.format}) {
    command.argv.emplace_back(arg);
  }
  command.argv.push_back(std::to_string(parsed.x));
  command.argv.push_back(std::to_string(parsed.y));
  command.argv.push_back(english ? "en" : "zh");
  command.working_dir = folder.path();
  command.stdin_mode = os::StdioMode::null;
  command.stdout_mode = os::StdioMode::file;
  command.stderr_mode = os::StdioMode::file;
  command.stdio_files[1] = out.get();
  command.stdio_files[2] = err.get();

  auto started = os::spawn(command);
  if (!started) return base::fail(std::string(kStartText));
  os::Child child = std::move(*started);
  // R holds its own copies of the two descriptors by now, so these can be closed without cutting
  // off its output.
  out.reset();
  err.reset();
  TRY_ASSIGN(os::ExitStatus status, wait_for_r(child, settings));

  if (!status.success()) {
    // If the error file cannot be read or exceeds its limit, the caller gets the file's error text
    // in place of R's message.
    TRY_ASSIGN(std::string errors, read_file_limited(folder / "stderr.txt", kLogLimit));
    return base::fail(std::string(stat_r_error_text(base::lossy_utf8_per_part(errors))));
  }
  TRY_ASSIGN(std::string printed, read_file_limited(folder / "stdout.txt", kLogLimit));
  TRY_ASSIGN(RowCounts rows, row_counts(base::lossy_utf8_per_part(printed)));
  return read_outputs(folder, export_raster, rows);
}

base::Result<os::SpawnOptions> stat_r_command(const std::filesystem::path& stat_r_dir,
                                              const std::filesystem::path& work_dir) {
  const fs::path program = stat_r_dir / "bin" / "x64" / os::executable_file_name("Rscript");
  std::error_code error;
  // Both the interpreter and the installed ggplot2 are looked for, so an incomplete runtime is
  // reported before R is started. An error while looking counts as missing.
  if (!fs::is_regular_file(program, error) ||
      !fs::is_regular_file(stat_r_dir / "library" / "ggplot2" / "Meta" / "package.rds", error)) {
    return base::fail(std::string(kStatRuntimeMissingText));
  }
  os::SpawnOptions command;
  command.argv.push_back(program.string());
  // Nothing of this program's environment reaches R: no proxy, token or
  // library path of the user's, only what R needs to run from its folder.
  command.clear_environment = true;
  // The system's base values go in first, so that the assignments below win where a name occurs in
  // both.
  for (auto& [name, value] : os::system_base_environment()) command.env[name] = std::move(value);
  command.env["LC_ALL"] = std::string(os::english_utf8_locale());
  command.env["LANG"] = "en_US.UTF-8";
  command.env["R_HOME"] = stat_r_dir.string();
  // The word NULL names no user or site library, which leaves R with the packages of its own
  // runtime folder.
  command.env["R_LIBS_USER"] = "NULL";
  command.env["R_LIBS_SITE"] = "NULL";
  // Points the private folder variables at the work folder, so that what R writes through them is
  // removed along with it.
  for (std::string_view name : os::private_folder_variables())
    command.env[std::string(name)] = work_dir.string();
  command.env["R_USER"] = work_dir.string();
  return command;
}

base::Result<std::string> read_file_limited(const std::filesystem::path& path, std::size_t limit) {
  auto bytes = base::read_file_bounded(path, limit);
  if (bytes) return std::move(*bytes);
  // Separates a file that was over the limit from one that grew while being read; the other steps
  // share one text.
  switch (bytes.error().step) {
    case base::ReadFailure::Step::too_large:
      return base::fail(std::string(kFileTooLargeText));
    case base::ReadFailure::Step::grew:
      return base::fail(std::string(kFileGrewText));
    default:
      return base::fail(std::string(kFileUnreadableText));
  }
}

std::string_view stat_r_error_text(std::string_view error_text) {
  for (const auto& row : kRErrors) {
    // The code is searched for anywhere in the text, because R may print other words around it.
    if (error_text.find(row.code) != std::string_view::npos) return row.message;
  }
  return kStatRDefaultErrorText;
}

base::Result<void> export_raster_option(const std::filesystem::path& path) {
  // Without O_CREAT a missing file is an error here, not a new file that holds only this row.
  os::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return base::fail(base::os_error_text(errno));
  TRY(os::write_all(fd.get(), kExportRasterRow));
  if (::close(fd.release()) != 0) return base::fail(base::os_error_text(errno));
  return base::ok();
}

base::Result<unsigned> task_column_ref(const nlohmann::json& task_columns,
                                       const nlohmann::json& value) {
  TRY_ASSIGN(unsigned column, column_index_from_json(value));
  // Anything but an array counts as no columns. References count from 1, so with three columns 3
  // passes and 4 is refused.
  const std::size_t count = task_columns.is_array() ? task_columns.size() : 0;
  if (column > count) return base::fail(std::string(kTaskColumnMissingText));
  return column;
}

base::Result<unsigned> task_axis_column(const nlohmann::json& task, std::string_view key) {
  std::size_t count = 0;
  if (task.is_object() && task.contains("table")) {
    const Json& table = task["table"];
    if (table.is_object() && table.contains("columns") && table["columns"].is_array()) {
      count = table["columns"].size();
    }
  }
  const Json* value = nullptr;
  if (task.is_object()) {
    auto it = task.find(key);
    if (it != task.end()) value = &*it;
  }
  // Only JSON integers are taken; 1.0 is a floating-point number and is refused.
  if (value != nullptr && (value->is_number_unsigned() || value->is_number_integer())) {
    const auto n = value->get<std::int64_t>();
    // The task counts columns from 0 and the result from 1: with three columns, 0 to 2 become 1 to
    // 3, and 3 is refused. An unsigned value too large for the signed type turns negative in the
    // conversion above and fails the first test.
    if (n >= 0 && static_cast<std::uint64_t>(n) < count) return static_cast<unsigned>(n + 1);
  }
  return base::fail(std::string(kTaskAxisText));
}

}  // namespace zelqa::figures

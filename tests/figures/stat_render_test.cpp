// The statistics render around R, against a stand-in Rscript that shows what
// real R cannot: what exactly the process receives, outputs that are missing,
// malformed or too large, and a run that hangs with children of its own.
#include "figures/stat_render.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <regex>
#include <string>
#include <vector>

#include "base/base64.h"
#include "figures/figure_svg.h"
#include "figures/stat_r_programs.h"
#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/no_child_left.h"
#include "testing/processes.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace zelqa::figures {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::Eq;
using ::testing::UnorderedElementsAreArray;
using zelqa::testing::FailsWith;
using zelqa::testing::HoldsValue;
using zelqa::testing::Succeeds;
using Json = nlohmann::json;

const auto* const kNoChildLeft =
    ::testing::AddGlobalTestEnvironment(new zelqa::testing::NoChildLeft);

const std::string kPng("\x89PNG\r\n\x1a\n", 8);
constexpr std::string_view kSvg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><rect width="5" height="5"/></svg>)";

// Shell lines that write every output a finished plot leaves, then the counts.
std::string finished_plot(std::string_view counts = "148 2") {
  return "printf '\\211PNG\\r\\n\\032\\npreview' > preview.png\n"
         "printf '%%PDF-1.4\\n' > plot.pdf\n"
         "printf '%s' '" +
         std::string(kSvg) +
         "' > plot.svg\n"
         "printf '# Zelqa figure report\\nChart: box\\n' > figure-report.md\n"
         "printf '  R 4.2.2\\nggplot2 3.4.0\\n\\n' > engine.txt\n"
         "printf 'note one\\n\\n  \\nnote two\\r\\n' > warnings.txt\n"
         "if grep -q exportRaster options.tsv; then printf '\\211PNG\\r\\n\\032\\nexport' > "
         "export.png; fi\n"
         "echo '" +
         std::string(counts) + "'\n";
}

// A stat-r folder whose Rscript is a shell script, a folder for the work
// folders, and one where the script leaves what it saw.
class StandInR {
 public:
  StandInR() {
    fs::create_directories(dir_ / "stat-r" / "bin" / "x64");
    fs::create_directories(dir_ / "stat-r" / "library" / "ggplot2" / "Meta");
    fs::create_directories(dir_ / "temp");
    fs::create_directories(dir_ / "seen");
    zelqa::testing::write_text(dir_ / "stat-r" / "library" / "ggplot2" / "Meta" / "package.rds",
                               "rds");
  }

  // The Rscript's body; SEEN stands for the folder the script may write to.
  void script(std::string body) {
    for (std::size_t at; (at = body.find("SEEN")) != std::string::npos;)
      body.replace(at, 4, seen().string());
    const fs::path program = rscript();
    zelqa::testing::write_text(program, "#!/bin/sh\n" + body);
    fs::permissions(program, fs::perms::owner_all);
  }

  fs::path stat_r() const { return dir_ / "stat-r"; }
  fs::path rscript() const { return stat_r() / "bin" / "x64" / "Rscript"; }
  fs::path seen() const { return dir_ / "seen"; }
  StatRenderSettings settings() const { return {.temp_root = dir_ / "temp"}; }
  // No work folder is left behind.
  bool temp_empty() const { return fs::is_empty(dir_ / "temp"); }

 private:
  zelqa::testing::TempDir dir_;
};

Json box_request() {
  return Json::parse(
      R"({"kind": "box", "format": "csv", "data": "group,value\r\nctrl,1\r\n\"t,1\",2\n",
      "x": 1, "y": 2, "options": {"title": "A \"B\"", "points": true}})");
}

std::vector<std::string> lines_of(const fs::path& path, char separator = '\n') {
  std::vector<std::string> lines;
  std::string text = zelqa::testing::read_text(path);
  std::size_t start = 0;
  for (std::size_t end; (end = text.find(separator, start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

// R runs from a fresh owner-only folder holding the table, the options and
// the programs, with only the variables the design names, the arguments in
// their order, and nothing on standard input; the reply carries every output
// and the folder is gone afterwards.
TEST(StatRender, RunsRInAFreshFolderWithAClearedEnvironment) {
  StandInR r;
  r.script(
      "cat /proc/$$/environ > SEEN/environ\n"
      "printf '%s\\n' \"$@\" > SEEN/args\n"
      "pwd > SEEN/pwd\n"
      "stat -c %a . > SEEN/mode\n"
      "cat > SEEN/stdin\n"
      "cp data.txt options.tsv plot.R stat_academic.R SEEN/\n"
      "ls -A > SEEN/listing\n" +
      finished_plot());
  zelqa::testing::ScopedEnv env({{"ZELQA_TEST_SECRET", "do not pass"}, {"R_LIBS", "/elsewhere"}});
  Json request = box_request();
  request["lang"] = "EN";

  auto reply = stat_render(request, r.stat_r(), false, r.settings());
  ASSERT_THAT(reply, Succeeds());
  EXPECT_TRUE(r.temp_empty());

  const std::string work = zelqa::testing::read_text(r.seen() / "pwd");
  const fs::path work_dir = work.substr(0, work.size() - 1);
  EXPECT_EQ(work_dir.parent_path(), fs::path(r.settings().temp_root));
  EXPECT_TRUE(std::regex_match(work_dir.filename().string(), std::regex(R"(\.tmp[A-Za-z0-9]{6})")))
      << work_dir;
  EXPECT_EQ(zelqa::testing::read_text(r.seen() / "mode"), "700\n");
  const std::string w = work_dir.string();
  const std::vector<std::string> expected_environment = {
      "PATH=/usr/bin:/bin", "LC_ALL=C.UTF-8",   "LANG=en_US.UTF-8", "R_HOME=" + r.stat_r().string(),
      "R_LIBS_USER=NULL",   "R_LIBS_SITE=NULL", "TMPDIR=" + w,      "HOME=" + w,
      "R_USER=" + w};
  EXPECT_THAT(lines_of(r.seen() / "environ", '\0'),
              UnorderedElementsAreArray(expected_environment));
  EXPECT_THAT(lines_of(r.seen() / "args"),
              ElementsAre("--vanilla", "--encoding=UTF-8", "plot.R", "box", "csv", "1", "2", "zh"));
  EXPECT_EQ(zelqa::testing::read_text(r.seen() / "stdin"), "");
  EXPECT_EQ(zelqa::testing::read_text(r.seen() / "data.txt"), request["data"].get<std::string>());
  EXPECT_EQ(zelqa::testing::read_text(r.seen() / "options.tsv"),
            "\"points\"\t\"TRUE\"\n\"title\"\t\"A \"\"B\"\"\"\n");
  EXPECT_EQ(zelqa::testing::read_text(r.seen() / "plot.R"), stat_plot_program());
  EXPECT_EQ(zelqa::testing::read_text(r.seen() / "stat_academic.R"), stat_academic_program());
  EXPECT_THAT(lines_of(r.seen() / "listing"), UnorderedElementsAreArray(std::vector<std::string>{
                                                  "data.txt", "options.tsv", "plot.R",
                                                  "stat_academic.R", "stdout.txt", "stderr.txt"}));

  EXPECT_EQ(reply->size(), 8u);
  EXPECT_EQ((*reply)["png"], base::base64_encode(kPng + "preview"));
  EXPECT_EQ((*reply)["pdf"], base::base64_encode("%PDF-1.4\n"));
  EXPECT_EQ((*reply)["svg"], kSvg);
  EXPECT_EQ((*reply)["used"], 148);
  EXPECT_EQ((*reply)["skipped"], 2);
  EXPECT_EQ((*reply)["warnings"], Json({"note one", "note two\r"}));
  EXPECT_EQ((*reply)["engine"], "R 4.2.2\nggplot2 3.4.0");
  EXPECT_EQ((*reply)["report"], "# Zelqa figure report\nChart: box\n");
}

// The raster export asks R through the options file and answers with the
// exported PNG alone; "en" is passed on as the language.
TEST(StatRender, RasterExportAnswersWithTheExportedPngOnly) {
  StandInR r;
  r.script("printf '%s\\n' \"$@\" > SEEN/args\ncp options.tsv SEEN/\n" + finished_plot());
  Json request = box_request();
  request["lang"] = "en";
  auto reply = stat_render(request, r.stat_r(), true, r.settings());
  ASSERT_THAT(reply, Succeeds());
  EXPECT_EQ(*reply, Json({{"png", base::base64_encode(kPng + "export")}}));
  EXPECT_EQ(lines_of(r.seen() / "args").back(), "en");
  EXPECT_EQ(lines_of(r.seen() / "args").size(), 8u) << "no sixth argument to plot.R";
  EXPECT_EQ(zelqa::testing::read_text(r.seen() / "options.tsv"),
            "\"points\"\t\"TRUE\"\n\"title\"\t\"A \"\"B\"\"\"\n\"exportRaster\"\t\"TRUE\"\n");
  EXPECT_TRUE(r.temp_empty());
}

// The two row counts are read from among R's words, and refused unless there
// are exactly two that together stay within 100,000 rows.
TEST(StatRender, ReadsExactlyTwoRowCounts) {
  struct Case {
    const char* printed;
    int used;  // -1: refused
    int skipped;
  };
  const Case cases[] = {
      {"148 2", 148, 2},       {"rows: 148 2", 148, 2},
      {"100000 0", 100000, 0}, {"7\n\t3 ", 7, 3},
      {"148", -1, 0},          {"1 2 3", -1, 0},
      {"60000 50001", -1, 0},  {"1.5 2", -1, 0},
      {"-1 2", -1, 0},         {"", -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.printed);
    StandInR r;
    r.script(finished_plot(c.printed));
    auto reply = stat_render(box_request(), r.stat_r(), false, r.settings());
    if (c.used < 0) {
      EXPECT_THAT(reply, FailsWith(Eq("无法读取绘图行数")));
    } else {
      ASSERT_THAT(reply, Succeeds());
      EXPECT_EQ((*reply)["used"], c.used);
      EXPECT_EQ((*reply)["skipped"], c.skipped);
    }
    EXPECT_TRUE(r.temp_empty());
  }
}

// Outputs that are missing, malformed or too large fail the render with their
// own text, and the work folder is removed in every case.
TEST(StatRender, RefusesMissingMalformedAndOversizedOutputs) {
  struct Case {
    const char* name;
    std::string after;  // shell lines run after the finished plot's
    bool export_raster;
    std::string error;
  };
  const std::string script_svg =
      R"(<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script></svg>)";
  const auto svg_error = sanitize_svg(script_svg);
  ASSERT_FALSE(svg_error.has_value());
  const Case cases[] = {
      {"no preview", "rm preview.png", false, "绘图文件无法读取"},
      {"no pdf", "rm plot.pdf", false, "绘图文件无法读取"},
      {"no svg", "rm plot.svg", false, "绘图文件无法读取"},
      {"no report", "rm figure-report.md", false, "绘图文件无法读取"},
      {"preview not png", "printf 'GIF89a' > preview.png", false, "绘图结果格式无效"},
      {"pdf of four bytes", "printf '%%PDF' > plot.pdf", false, "绘图结果格式无效"},
      {"pdf of another kind", "printf '%%!PS-Adobe' > plot.pdf", false, "绘图结果格式无效"},
      {"report not utf-8", "printf 'caf\\351\\n' > figure-report.md", false, "报告编码无效"},
      {"report too large", "head -c 32001 /dev/zero > figure-report.md", false,
       "绘图文件过大，请减小尺寸或数据量"},
      {"svg not utf-8", "printf '<svg>\\377</svg>' > plot.svg", false, "SVG 编码无效"},
      {"svg with a script", "printf '%s' '" + script_svg + "' > plot.svg", false,
       svg_error.error().message},
      {"preview too large", "head -c 16777217 /dev/zero >> preview.png", false,
       "绘图文件过大，请减小尺寸或数据量"},
      {"warnings too large", "head -c 16385 /dev/zero > warnings.txt", false,
       "绘图文件过大，请减小尺寸或数据量"},
      {"stdout too large", "head -c 65537 /dev/zero", false, "绘图文件过大，请减小尺寸或数据量"},
      {"export not png", "printf 'x' > export.png", true, "导出格式无效"},
      {"no export", "rm export.png", true, "绘图文件无法读取"},
      {"R error", "echo 'Error in check(): NOT_NUMERIC' >&2; exit 1", false,
       "数值列含有非数值，请检查列选择或数据。"},
      {"R error code 2", "echo 'EMPTY_DATA' >&2; exit 2", false, "所选列没有可绘制的有效数据。"},
      {"silent failure", "exit 1", false, std::string(kStatRDefaultErrorText)},
      {"killed by a signal", "kill -9 $$", false, std::string(kStatRDefaultErrorText)},
      {"error text too large", "head -c 65537 /dev/zero >&2; exit 1", false,
       "绘图文件过大，请减小尺寸或数据量"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandInR r;
    r.script(finished_plot() + c.after + "\n");
    EXPECT_THAT(stat_render(box_request(), r.stat_r(), c.export_raster, r.settings()),
                FailsWith(Eq(c.error)));
    EXPECT_TRUE(r.temp_empty());
  }
}

// The optional notes and versions may be missing: empty notes and a null engine.
TEST(StatRender, MissingNotesAndEngineAreEmpty) {
  StandInR r;
  r.script(finished_plot() + "rm warnings.txt engine.txt\n");
  auto reply = stat_render(box_request(), r.stat_r(), false, r.settings());
  ASSERT_THAT(reply, Succeeds());
  EXPECT_EQ((*reply)["warnings"], Json::array());
  EXPECT_TRUE((*reply)["engine"].is_null());
}

// Without the Rscript or the ggplot2 package file as regular files, nothing is
// started; a bad request fails before any folder is made.
TEST(StatRender, RefusesAnIncompleteRuntimeAndBadRequestsBeforeStarting) {
  {
    StandInR r;
    r.script("touch SEEN/started\n" + finished_plot());
    fs::remove(r.stat_r() / "library" / "ggplot2" / "Meta" / "package.rds");
    EXPECT_THAT(stat_render(box_request(), r.stat_r(), false, r.settings()),
                FailsWith(Eq(kStatRuntimeMissingText)));
    fs::create_directory(r.stat_r() / "library" / "ggplot2" / "Meta" / "package.rds");
    EXPECT_THAT(stat_render(box_request(), r.stat_r(), false, r.settings()),
                FailsWith(Eq(kStatRuntimeMissingText)));
    EXPECT_FALSE(fs::exists(r.seen() / "started"));
    EXPECT_TRUE(r.temp_empty());
  }
  {
    StandInR r;
    fs::remove(r.rscript());
    EXPECT_THAT(stat_render(box_request(), r.stat_r(), false, r.settings()),
                FailsWith(Eq(kStatRuntimeMissingText)));
    EXPECT_TRUE(r.temp_empty());
  }
  {
    StandInR r;
    r.script("touch SEEN/started\n" + finished_plot());
    Json request = box_request();
    request["x"] = 0;
    EXPECT_THAT(stat_render(request, r.stat_r(), false, r.settings()),
                FailsWith(Eq("请选择有效的数据列")));
    EXPECT_FALSE(fs::exists(r.seen() / "started"));
    EXPECT_TRUE(r.temp_empty());
  }
  {
    StandInR r;
    r.script("");
    fs::permissions(r.rscript(), fs::perms::owner_read);
    EXPECT_THAT(stat_render(box_request(), r.stat_r(), false, r.settings()),
                FailsWith(Eq("无法启动统计绘图组件，请检查完整安装环境。")));
    EXPECT_TRUE(r.temp_empty());
  }
}

// A run past its time limit is killed together with everything it started,
// also a child that left its process group; no process remains and the work
// folder is gone.
TEST(StatRender, KillsAHangingRunWithItsWholeGroup) {
  StandInR r;
  r.script(
      "setsid sleep 600 &\necho $! > SEEN/escaped\n"
      "sleep 600 &\necho $! > SEEN/child\n"
      "echo $$ > SEEN/r\n"
      "wait\n");
  StatRenderSettings settings = r.settings();
  settings.time_limit = std::chrono::seconds(1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(stat_render(box_request(), r.stat_r(), false, settings),
              FailsWith(Eq(kStatTimeoutText)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_TRUE(r.temp_empty());
  for (const char* name : {"r", "child", "escaped"}) {
    const std::string pid = zelqa::testing::read_text(r.seen() / name);
    ASSERT_FALSE(pid.empty()) << name;
    EXPECT_TRUE(zelqa::testing::process_ends_within(std::stoi(pid))) << name;
  }
}

// Two renders at once each get a folder of their own.
TEST(StatRender, RendersSideBySideInSeparateFolders) {
  StandInR r;
  r.script("pwd >> SEEN/folders\nsleep 0.3\n" + finished_plot());
  auto second = std::async(std::launch::async, [&] {
    return stat_render(box_request(), r.stat_r(), false, r.settings());
  });
  EXPECT_THAT(stat_render(box_request(), r.stat_r(), false, r.settings()), Succeeds());
  EXPECT_THAT(second.get(), Succeeds());
  const auto folders = lines_of(r.seen() / "folders");
  ASSERT_EQ(folders.size(), 2u);
  EXPECT_NE(folders[0], folders[1]);
  EXPECT_TRUE(r.temp_empty());
}

// R's error text is mapped by the first code of the table it contains.
TEST(StatRErrorText, MapsTheFirstCodeInTableOrder) {
  struct Case {
    const char* text;
    std::string_view message;
  };
  const Case cases[] = {
      {"Error: NOT_NUMERIC\n", "数值列含有非数值，请检查列选择或数据。"},
      {"GROUP_LIMIT EMPTY_DATA", "所选列没有可绘制的有效数据。"},
      {"EMPTY_DATA GROUP_LIMIT", "所选列没有可绘制的有效数据。"},
      {"INVALID_TABLE and INVALID_FEATURES", "请至少选择两个有效数值列。"},
      {"RASTER_LIMIT", "导出尺寸过大或 DPI 无效，请降低尺寸或选择 144/300/600 dpi。"},
      {"MISSING_GGPLOT2", "ggplot2 无法加载，请使用完整安装包修复统计绘图组件。"},
      {"INVALID_KIND", kStatRDefaultErrorText},
      {"not_numeric", kStatRDefaultErrorText},
      {"", kStatRDefaultErrorText},
      {"Error in library(ggplot2): there is no package", kStatRDefaultErrorText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(stat_r_error_text(c.text), c.message);
  }
}

// Each of the 25 codes has its own message.
TEST(StatRErrorText, GivesEachCodeItsMessage) {
  const char* codes[] = {
      "INVALID_FEATURES",   "PCA_ROWS",       "ROC_CLASSES",        "INVALID_INTERVAL",
      "PAIR_GROUPS",        "DUPLICATE_PAIR", "INVALID_MEMBERSHIP", "UPSET_LIMIT",
      "INVALID_ANNOTATION", "RASTER_LIMIT",   "MISSING_GGPLOT2",    "INVALID_OPTIONS",
      "INVALID_P",          "INVALID_RATIO",  "INVALID_COUNT",      "DUPLICATE_LABEL",
      "HEATMAP_LIMIT",      "ZERO_VARIANCE",  "MISSING_HEATMAP",    "TOO_FEW",
      "NOT_NUMERIC",        "EMPTY_DATA",     "GROUP_LIMIT",        "ROW_LIMIT",
      "INVALID_TABLE"};
  std::vector<std::string_view> messages;
  for (const char* code : codes) {
    const std::string_view message = stat_r_error_text(std::string("Error: ") + code + "\n");
    EXPECT_NE(message, kStatRDefaultErrorText) << code;
    EXPECT_EQ(std::ranges::count(messages, message), 0) << code;
    messages.push_back(message);
  }
}

// Reads up to the limit; a larger file, a missing one, a folder and a FIFO
// (which must not block the reader) are refused.
TEST(ReadFileLimited, ReadsWithinTheLimitOnly) {
  zelqa::testing::TempDir dir;
  zelqa::testing::write_text(dir / "ten", "0123456789");
  EXPECT_THAT(read_file_limited(dir / "ten", 10), HoldsValue(Eq("0123456789")));
  EXPECT_THAT(read_file_limited(dir / "ten", 9), FailsWith(Eq("绘图文件过大，请减小尺寸或数据量")));
  zelqa::testing::write_text(dir / "empty", "");
  EXPECT_THAT(read_file_limited(dir / "empty", 0), HoldsValue(Eq("")));
  EXPECT_THAT(read_file_limited(dir / "missing", 10), FailsWith(Eq("绘图文件无法读取")));
  EXPECT_THAT(read_file_limited(dir.path(), 10), FailsWith(Eq("绘图文件无法读取")));
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_THAT(read_file_limited(dir / "fifo", 10), FailsWith(Eq("绘图文件无法读取")));
  // A file that grows while it is read: /proc reports size 0 for its files.
  EXPECT_THAT(read_file_limited("/proc/self/status", 8), FailsWith(Eq("绘图文件过大")));
}

// A stored task's columns: options within the table, and 0-based axes turned
// into 1-based ones.
TEST(TaskColumns, ChecksColumnsAgainstTheTaskTable) {
  const Json columns = Json::array({"a", "b", "c"});
  EXPECT_THAT(task_column_ref(columns, Json::parse("3")), HoldsValue(3u));
  EXPECT_THAT(task_column_ref(columns, Json::parse("4")),
              FailsWith(Eq("任务参数使用了不存在的数据列")));
  EXPECT_THAT(task_column_ref(columns, Json::parse("0")), FailsWith(Eq("请选择有效的数据列")));
  EXPECT_THAT(task_column_ref(columns, Json::parse("1.0")), FailsWith(Eq("请选择有效的数据列")));

  const Json task = Json::parse(R"({"table": {"columns": ["a", "b", "c"]}, "x": 0, "y": 2, "bad": 3,
      "negative": -1, "float": 1.0, "text": "1"})");
  EXPECT_THAT(task_axis_column(task, "x"), HoldsValue(1u));
  EXPECT_THAT(task_axis_column(task, "y"), HoldsValue(3u));
  for (const char* key : {"bad", "negative", "float", "text", "missing"}) {
    SCOPED_TRACE(key);
    EXPECT_THAT(task_axis_column(task, key), FailsWith(Eq("任务选择列无效")));
  }
  EXPECT_THAT(task_axis_column(Json::parse(R"({"x": 0})"), "x"), FailsWith(Eq("任务选择列无效")));
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace zelqa::figures

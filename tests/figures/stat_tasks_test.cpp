/*
 * Checks how a statistical plot task is validated, turned into a render request, saved as a
 * folder, read back, and exported as a PDF. The tests start from one valid task document and copy
 * it with single members changed or removed, so an expected refusal can be traced to the edit.
 * Saves run against a temporary project folder with a fixed clock and, where needed, a fixed
 * folder id or a writer that fails on demand. Open and PDF tests feed scripted dialog answers in
 * and then inspect both the reply and the dialogs that were shown.
 */
#include "figures/stat_tasks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <set>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/json_strict.h"
#include "base/sha256.h"
#include "figures/stat_r_programs.h"
#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace zelqa::figures {
namespace {

using nlohmann::json;
using ::testing::Eq;
using ::testing::HasSubstr;
using zelqa::testing::FailsWith;
using zelqa::testing::HoldsValue;

// Only the eight signature bytes are real PNG; the rest is plain text. The tests expect tasks
// holding it to be accepted, so they rely on the check not decoding the picture.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "png body";
const std::string kPdf = "%PDF-1.4\nbody\n%%EOF\n";
const std::string kSvg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" width="10" height="10"><rect width="4" height="4"/></svg>)";
// Two data rows under one header line, in step with the "used" count of 2 in the task's result.
const std::string kData = "group,value,patient\na,1.5,p1\nb,2,p2\n";

// A task the view would send: three columns, a box plot of columns 1 and 2,
// and a rendered result.
json task_document() {
  // x and y count columns from 0, while labelColumn counts from 1: x 0 is "group", y 1 is "value"
  // and labelColumn 3 is "patient", the last column. The quotes inside the title are there for the
  // escaping that the options.tsv check looks at.
  return json{{"format", "zelqa-stat-task"},
              {"version", 1},
              {"table",
               {{"name", "trial.csv"},
                {"columns", json::array({"group", "value", "patient"})},
                {"format", "csv"},
                {"data", kData}}},
              {"kind", "box"},
              {"x", 0},
              {"y", 1},
              {"options", {{"title", "A \"B\""}, {"width", 8}, {"labelColumn", 3}}},
              {"lang", "en"},
              {"prompt", "画箱线图"},
              {"source", {{"kind", "file"}, {"name", "trial.csv"}}},
              {"result",
               {{"png", base::base64_encode(kPng)},
                {"pdf", base::base64_encode(kPdf)},
                {"svg", kSvg},
                {"used", 2},
                {"skipped", 0},
                {"warnings", json::array({"note one"})},
                {"report", "# Figure report\n"},
                {"engine", "R 4.2.2\nggplot2 3.4.1"}}}};
}

// Takes the document by value, so the caller's copy stays unchanged and calls can be nested. The
// pointer may name an array element, as "/table/columns/1" does, and an object member that is
// absent is created.
json with(json document, const std::string& pointer, const json& value) {
  document[json::json_pointer(pointer)] = value;
  return document;
}

// Erases through the parent, because a JSON value can't remove itself. The last part of the
// pointer must name an object member: erasing by name throws on an array, and does nothing when
// the member is absent.
json without(json document, const std::string& pointer) {
  const json::json_pointer at(pointer);
  document[at.parent_pointer()].erase(at.back());
  return document;
}

// The count is of pieces, not bytes. 501 copies of "表" are 501 characters but 1,503 bytes in
// UTF-8, which lets the length cases tell a limit in characters from one in bytes.
std::string repeated(std::string_view piece, std::size_t times) {
  std::string text;
  for (std::size_t i = 0; i < times; ++i) text += piece;
  return text;
}

struct ParseCase {
  std::string name;
  json document;
  std::string failure;  // empty: the task is accepted
};

// A task document is checked rule by rule; the first failing rule's text is
// the answer, and what the view may legitimately send passes.
TEST(StatTaskParse, RefusalTable) {
  // This task is itself the first accepted case. If it stops being valid, the refusals below may
  // come from the base and not from the change each row makes.
  const json base = task_document();
  // Columns c0 to c1023 make exactly 1,024, the largest accepted count, and one more makes the
  // refused 1,025. The table data keeps its three columns, so acceptance also shows that the names
  // aren't compared with the data's header.
  json wide = with(base, "/table/columns", json::array());
  for (int i = 0; i < 1024; ++i) wide["table"]["columns"].push_back("c" + std::to_string(i));
  json too_wide = wide;
  too_wide["table"]["columns"].push_back("extra");
  // Limits are tested from both sides where possible. The row limit applies to the sum: 60,000
  // used and 50,000 skipped are each below 100,000 but total 110,000 and are refused, while
  // 100,000 and 0 pass. Whole numbers must be written as integers, so 1.0 and 2.0 fail where 1 and
  // 2 pass. Null is accepted for the result, prompt and engine, but not for the SVG or the report.
  const std::vector<ParseCase> cases = {
      {"the view's task", base, ""},
      {"without result", without(base, "/result"), ""},
      {"result null", with(base, "/result", nullptr), ""},
      {"without options, prompt, source, lang",
       without(without(without(without(base, "/options"), "/prompt"), "/source"), "/lang"), ""},
      {"version 1.0", with(base, "/version", 1.0), "不是受支持的统计绘图任务"},
      {"version \"2\"", with(base, "/version", "2"), "不是受支持的统计绘图任务"},
      {"version 2", with(base, "/version", 2), "不是受支持的统计绘图任务"},
      {"other format", with(base, "/format", "zelqa-stat-manifest"), "不是受支持的统计绘图任务"},
      {"not an object", json::array(), "不是受支持的统计绘图任务"},
      {"table name of 501 characters", with(base, "/table/name", repeated("表", 501)),
       "绘图参数文字无效或过长"},
      {"1024 columns", wide, ""},
      {"1025 columns", too_wide, "任务数据列无效"},
      {"no columns", with(base, "/table/columns", json::array()), "任务数据列无效"},
      {"blank column name", with(base, "/table/columns/1", "  "), "任务数据列名不能为空"},
      {"x equal to the column count", with(base, "/x", 3), "任务选择列无效"},
      {"x negative", with(base, "/x", -1), "任务选择列无效"},
      {"y written 1.0", with(base, "/y", 1.0), "任务选择列无效"},
      {"kind in capitals", with(base, "/kind", "Box"), "请选择有效的图形和数据格式"},
      {"table format in capitals", with(base, "/table/format", "CSV"),
       "请选择有效的图形和数据格式"},
      {"blank data", with(base, "/table/data", " \n"), "绘图数据不能为空"},
      {"label column the last one", with(base, "/options/labelColumn", 3), ""},
      {"label column beyond the table", with(base, "/options/labelColumn", 4),
       "任务参数使用了不存在的数据列"},
      {"label column 0", with(base, "/options/labelColumn", 0), "请选择有效的数据列"},
      {"heatmap column beyond the table",
       with(base, "/options/heatmapColumns", json::array({1, 4})), "任务参数使用了不存在的数据列"},
      {"option out of range", with(base, "/options/dpi", 299), "绘图参数 dpi 超出范围"},
      {"prompt of 16,000 characters", with(base, "/prompt", repeated("求", 16'000)), ""},
      {"prompt of 16,001 characters", with(base, "/prompt", repeated("求", 16'001)),
       "绘图参数文字无效或过长"},
      {"prompt null", with(base, "/prompt", nullptr), ""},
      {"source over 8,192 bytes", with(base, "/source/name", std::string(8200, 's')),
       "输入来源信息过长"},
      {"result PNG not a PNG", with(base, "/result/png", base::base64_encode("GIF89a")),
       "图片格式无效或过大"},
      {"result PDF missing", without(base, "/result/pdf"), "绘图内容无效"},
      {"result PDF not base64", with(base, "/result/pdf", "%%%"), "图片编码无效"},
      {"result SVG null", with(base, "/result/svg", nullptr), "绘图参数文字无效或过长"},
      {"result without SVG", without(base, "/result/svg"), ""},
      {"rows 60,000 and 50,000",
       with(with(base, "/result/used", 60'000), "/result/skipped", 50'000), "结果行数无效"},
      {"rows 100,000 and 0", with(base, "/result/used", 100'000), ""},
      {"used missing", without(base, "/result/used"), "结果行数无效"},
      {"used negative", with(base, "/result/used", -1), "结果行数无效"},
      {"used 2.0", with(base, "/result/used", 2.0), "结果行数无效"},
      {"no warnings", with(base, "/result/warnings", json::array()), ""},
      {"warnings not a list", with(base, "/result/warnings", "note"), "结果提示无效"},
      {"warning of 2,001 characters", with(base, "/result/warnings/0", repeated("注", 2001)),
       "绘图参数文字无效或过长"},
      {"report null", with(base, "/result/report", nullptr), "绘图参数文字无效或过长"},
      {"engine null", with(base, "/result/engine", nullptr), ""},
      {"engine of 4,097 characters", with(base, "/result/engine", std::string(4097, 'e')),
       "绘图参数文字无效或过长"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The streamed error text below is evaluated only when the expectation fails, so error() isn't
    // read on a task that was accepted.
    const auto task = stat_task_parse(c.document);
    if (c.failure.empty()) {
      EXPECT_TRUE(task.has_value()) << task.error().message;
    } else {
      EXPECT_THAT(task, FailsWith(Eq(c.failure)));
    }
  }

  // The list limit needs a built-up document: 101 warnings are refused, and erasing index 100, the
  // last one, leaves 100, which pass.
  json many = with(base, "/result/warnings", json::array());
  for (int i = 0; i < 101; ++i) many["result"]["warnings"].push_back("w");
  EXPECT_THAT(stat_task_parse(many), FailsWith(Eq("结果提示无效")));
  many["result"]["warnings"].erase(100);
  EXPECT_TRUE(stat_task_parse(many).has_value());
}

// An SVG that could run anything is refused as the figure rules refuse it.
TEST(StatTaskParse, RefusesAnExecutableSvg) {
  const std::string svg =
      R"x(<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script><rect width="1" height="1"/></svg>)x";
  // Only the refusal is asserted, not its wording, so the SVG rules can change their messages
  // without touching this test.
  EXPECT_FALSE(stat_task_parse(with(task_document(), "/result/svg", svg)).has_value());
}

// The render request a task describes: 1-based columns, the table's format
// and data, the options and language as stored.
TEST(StatTaskParse, AnswersTheRenderRequest) {
  const json document = task_document();
  // The whole object is compared, so a member carried over by mistake, such as the prompt or the
  // table name, fails the test too. Stored x 0 and y 1 become 1 and 2.
  const json expected{{"data", kData},
                      {"format", "csv"},
                      {"kind", "box"},
                      {"lang", "en"},
                      {"options", document["options"]},
                      {"x", 1},
                      {"y", 2}};
  EXPECT_THAT(stat_task_parse(document), HoldsValue(Eq(expected)));
  // Missing options and language are answered as explicit nulls, not left out, so the request has
  // the same seven members either way.
  EXPECT_THAT(stat_task_parse(without(without(document, "/options"), "/lang")),
              HoldsValue(Eq(json{{"data", kData},
                                 {"format", "csv"},
                                 {"kind", "box"},
                                 {"lang", nullptr},
                                 {"options", nullptr},
                                 {"x", 1},
                                 {"y", 2}})));
}

// A writer that fails at its `fail_at`-th file (1-based; 0 never) and counts
// the files it was asked for.
struct PlantedWriter {
  std::size_t fail_at = 0;
  // Shared because the services keep their own copy of the writer. Both copies count into the same
  // number, and the test can read it after the save; a plain member would stay 0 in the test's
  // copy.
  std::shared_ptr<std::size_t> calls = std::make_shared<std::size_t>(0);

  // Counts before comparing, so the first call is number 1 and a fail_at of 0 never matches. The
  // failing call writes nothing, and the other calls create real files, which gives the save
  // something to clean up.
  base::Result<void> operator()(const std::filesystem::path& path, std::string_view bytes) const {
    if (++*calls == fail_at) return base::fail("文件保存未完成");
    return write_new_file(path, bytes);
  }
};

// The dialogs are null, since the save tests ask for no file choice. The fixed clock makes the
// manifest's creation time comparable. An empty folder_id keeps the real id generator; any other
// value makes the folder name predictable, and the lambda holds its own copy of it.
StatTaskServices test_services(std::string folder_id = "") {
  StatTaskServices services = stat_task_services(nullptr, "2.0.1");
  services.now_unix_seconds = [] { return std::int64_t{1'700'000'000}; };
  if (!folder_id.empty()) services.new_folder_id = [folder_id] { return folder_id; };
  return services;
}

// Lists one level only, and as a set because directory order is unspecified. Names starting with a
// dot are included, so a hidden leftover folder would show up as well.
std::set<std::string> entries(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.insert(entry.path().filename());
  return names;
}

// A saved task folder holds every file, each as the task gave it, and a
// manifest whose hashes are those of the files beside it.
TEST(StatTaskSave, WritesTheWholeFolder) {
  const zelqa::testing::TempDir project;
  const json document = task_document();
  const auto reply =
      stat_task_save(test_services(), {{"project", project.path().native()}, {"task", document}});
  ASSERT_TRUE(reply.has_value()) << reply.error().message;

  // Exactly one entry means that the finished folder is there and that no working folder was left
  // beside it.
  const auto names = entries(project.path());
  ASSERT_EQ(names.size(), 1u);
  const std::string name = *names.begin();
  ASSERT_TRUE(name.starts_with("Zelqa-统计绘图-"));
  // The prefix is measured in bytes, as substr needs, since its Chinese characters take several
  // bytes each. What remains is 8-4-4-4-12 hex digits with four hyphens, 36 in all, and index 14
  // (8 + 1 + 4 + 1) is where the version digit stands.
  const std::string id = name.substr(std::string_view("Zelqa-统计绘图-").size());
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');  // a version-4 UUID
  const std::filesystem::path folder = project / name;
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces. The same holds for the set and manifest comparisons below.
  EXPECT_EQ(*reply, (json{{"path", folder.native()},
                          {"pngPath", (folder / "result.png").native()},
                          {"svgPath", (folder / "result.svg").native()},
                          {"taskPath", (folder / "task.zelqa-stat.json").native()}}));

  EXPECT_EQ(entries(folder),
            (std::set<std::string>{"task.zelqa-stat.json", "input.csv", "data.txt", "options.tsv",
                                   "plot.R", "stat_academic.R", "reproduce.R", "README.txt",
                                   "figure-report.md", "result.png", "result.pdf", "result.svg",
                                   "manifest.json"}));
  using zelqa::testing::read_text;
  // Compares bytes, not parsed values. The JSON type keeps object members sorted by name, so the
  // two-space dump doesn't depend on the order in which the task was built.
  EXPECT_EQ(read_text(folder / "task.zelqa-stat.json"), document.dump(2));
  EXPECT_EQ(read_text(folder / "input.csv"), kData);
  EXPECT_EQ(read_text(folder / "data.txt"), kData);
  // One line per option, sorted by name, with both fields quoted, numbers included. A quote inside
  // a value is doubled, so A "B" is written as "A ""B""".
  EXPECT_EQ(read_text(folder / "options.tsv"),
            "\"labelColumn\"\t\"3\"\n\"title\"\t\"A \"\"B\"\"\"\n\"width\"\t\"8\"\n");
  EXPECT_EQ(read_text(folder / "plot.R"), stat_plot_program());
  EXPECT_EQ(read_text(folder / "stat_academic.R"), stat_academic_program());
  // Pins the length in bytes and not the wording, so an edit to the README text that changes its
  // length needs this number updated.
  EXPECT_EQ(read_text(folder / "README.txt").size(), 582u);
  EXPECT_EQ(read_text(folder / "figure-report.md"), "# Figure report\n");
  EXPECT_EQ(read_text(folder / "result.png"), kPng);
  EXPECT_EQ(read_text(folder / "result.pdf"), kPdf);
  EXPECT_EQ(read_text(folder / "result.svg"), kSvg);
  // The script carries its arguments as text, with the columns already counted from 1: stored x 0
  // and y 1 appear as "1" and "2".
  const std::string script = read_text(folder / "reproduce.R");
  EXPECT_EQ(std::count(script.begin(), script.end(), '\n'), 6);
  EXPECT_THAT(script, HasSubstr(R"("plot.R", "box", "csv", "1", "2", "en", "export")"));

  const auto manifest = base::parse_json_strict(read_text(folder / "manifest.json"));
  ASSERT_TRUE(manifest.has_value());
  // Parsing and dumping again must give the same bytes, which holds the manifest to the same
  // sorted, two-space form as the task file.
  EXPECT_EQ(read_text(folder / "manifest.json"), manifest->dump(2));
  // inputSha256 appears twice because input.csv and data.txt hold the same bytes, so the one hash
  // has to match both files.
  const std::vector<std::pair<std::string, std::string>> hashes = {
      {"inputSha256", "data.txt"},      {"inputSha256", "input.csv"},
      {"scriptSha256", "plot.R"},       {"academicScriptSha256", "stat_academic.R"},
      {"optionsSha256", "options.tsv"},
  };
  for (const auto& [member, file] : hashes) {
    SCOPED_TRACE(member);
    const std::string& hash = (*manifest)[member].get_ref<const std::string&>();
    EXPECT_EQ(hash.size(), 64u);
    EXPECT_EQ(hash.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(hash, base::sha256_hex(read_text(folder / file)));
  }
  // With the hashes checked and removed, the rest can be compared as a whole, so an unexpected
  // extra member fails here. Erasing inputSha256 the second time has no effect.
  json rest = *manifest;
  for (const auto& [member, file] : hashes) rest.erase(member);
  EXPECT_EQ(rest, (json{{"academicSkillVersion", "1df9940dd01ac939f072b12fe28d6353b79b90f9"},
                        {"applicationVersion", "2.0.1"},
                        {"createdUnixSeconds", 1'700'000'000},
                        {"engine", "R 4.2.2\nggplot2 3.4.1"},
                        {"format", "zelqa-stat-manifest"},
                        {"inputFile", "input.csv"},
                        {"kind", "box"},
                        {"options", document["options"]},
                        {"prompt", "画箱线图"},
                        {"skipped", 0},
                        {"source", document["source"]},
                        {"used", 2},
                        {"version", 1},
                        {"warnings", json::array({"note one"})}}));
}

// A task never rendered saves without result files; its reply and manifest
// say so with nulls. A tab-separated table keeps its own input name.
TEST(StatTaskSave, TaskWithoutResult) {
  const zelqa::testing::TempDir project;
  // The options must go as well as the result: the base task's labelColumn 3 would point past the
  // two columns this table is given below and the save would be refused.
  json document = without(without(without(task_document(), "/result"), "/prompt"), "/source");
  document["table"]["format"] = "tsv";
  document["table"]["data"] = "group\tvalue\na\t1\n";
  document["table"]["columns"] = json::array({"group", "value"});
  document["options"] = nullptr;
  // The language is matched exactly. "EN" in capitals doesn't stop the save, but the script
  // checked below then gets "zh", not "en".
  document["lang"] = "EN";
  const auto reply = stat_task_save(test_services("0b7c1d7e-5a6b-4c3d-9e8f-0123456789ab"),
                                    {{"project", project.path().native()}, {"task", document}});
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  const std::filesystem::path folder =
      project / "Zelqa-统计绘图-0b7c1d7e-5a6b-4c3d-9e8f-0123456789ab";
  EXPECT_EQ((*reply)["pngPath"], nullptr);
  EXPECT_EQ((*reply)["svgPath"], nullptr);
  // Nine files: the thirteen of a full save without the PNG, PDF, SVG and figure report.
  EXPECT_EQ(entries(folder), (std::set<std::string>{"task.zelqa-stat.json", "input.tsv", "data.txt",
                                                    "options.tsv", "plot.R", "stat_academic.R",
                                                    "reproduce.R", "README.txt", "manifest.json"}));
  // Null options still produce the file, with nothing in it.
  EXPECT_EQ(zelqa::testing::read_text(folder / "options.tsv"), "");
  EXPECT_THAT(zelqa::testing::read_text(folder / "reproduce.R"),
              HasSubstr(R"("plot.R", "box", "tsv", "1", "2", "zh", "export")"));
  const json manifest = json::parse(zelqa::testing::read_text(folder / "manifest.json"));
  for (const char* member :
       {"engine", "used", "skipped", "warnings", "prompt", "source", "options"}) {
    SCOPED_TRACE(member);
    // at() throws on an absent member, so this requires each null to be written out and not merely
    // left out of the manifest.
    EXPECT_TRUE(manifest.at(member).is_null());
  }
  EXPECT_EQ(manifest["inputFile"], "input.tsv");
}

// A failure at any one file leaves the project as it was: no task folder and
// no half-written one under any name.
TEST(StatTaskSave, FailureAtAnyWriteLeavesNoFolder) {
  const json arguments_task = task_document();
  // Thirteen files with a full result.
  for (std::size_t fail_at = 1; fail_at <= 13; ++fail_at) {
    SCOPED_TRACE(fail_at);
    const zelqa::testing::TempDir project;
    StatTaskServices services = test_services();
    PlantedWriter writer{fail_at};
    services.write_file = writer;
    EXPECT_THAT(
        stat_task_save(services, {{"project", project.path().native()}, {"task", arguments_task}}),
        FailsWith(Eq("文件保存未完成")));
    // The save must stop at the first failure: with fail_at 4, three files are written, the fourth
    // is refused and a fifth is never asked for.
    EXPECT_EQ(*writer.calls, fail_at);
    EXPECT_TRUE(entries(project.path()).empty());
  }
  // Without a failure the same writer is asked for exactly those thirteen.
  const zelqa::testing::TempDir project;
  StatTaskServices services = test_services();
  PlantedWriter writer{0};
  services.write_file = writer;
  EXPECT_TRUE(
      stat_task_save(services, {{"project", project.path().native()}, {"task", arguments_task}}));
  EXPECT_EQ(*writer.calls, 13u);
}

// A folder of the new name that exists already, even an empty one, is never
// replaced; the save fails and leaves nothing of its own.
TEST(StatTaskSave, NeverReplacesAFolder) {
  const std::string id = "0b7c1d7e-5a6b-4c3d-9e8f-0123456789ab";
  // The two cases differ at the system level: a POSIX rename onto an existing empty folder
  // succeeds and replaces it, while one onto a folder with contents fails. The empty folder
  // therefore needs its own check.
  for (const bool empty : {true, false}) {
    SCOPED_TRACE(empty);
    const zelqa::testing::TempDir project;
    const std::filesystem::path existing = project / ("Zelqa-统计绘图-" + id);
    std::filesystem::create_directory(existing);
    if (!empty) zelqa::testing::write_text(existing / "mine.txt", "keep");
    EXPECT_THAT(stat_task_save(test_services(id),
                               {{"project", project.path().native()}, {"task", task_document()}}),
                FailsWith(Eq("无法在项目中新建绘图任务文件夹")));
    // The project holds just the folder that was there before, so the failed save has removed any
    // working folder of its own.
    EXPECT_EQ(entries(project.path()), std::set<std::string>{"Zelqa-统计绘图-" + id});
    EXPECT_EQ(entries(existing),
              empty ? std::set<std::string>{} : std::set<std::string>{"mine.txt"});
  }
}

// The project must be an existing local folder and the task a valid one
// before anything is created.
TEST(StatTaskSave, RefusalsBeforeAnythingIsWritten) {
  const zelqa::testing::TempDir project;
  // Serves twice: as a project path that exists but isn't a folder, and as the one entry that must
  // still be alone in the project after each refusal.
  zelqa::testing::write_text(project / "file.txt", "x");
  // Each row has a single fault, so the table fixes the message for each fault but not which one
  // wins when several occur together. Column 7 is out of range because the task has three columns,
  // 0 to 2.
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"task", task_document()}}, "绘图内容无效"},
      {{{"project", "relative/folder"}, {"task", task_document()}},
       "请选择完整的本机文件或文件夹路径"},
      {{{"project", (project / "missing").native()}, {"task", task_document()}},
       "所选路径不存在或无法访问"},
      {{{"project", (project / "file.txt").native()}, {"task", task_document()}},
       "请选择有效的本地项目文件夹"},
      {{{"project", project.path().native()}}, "不是受支持的统计绘图任务"},
      {{{"project", project.path().native()}, {"task", with(task_document(), "/x", 7)}},
       "任务选择列无效"},
  };
  for (const auto& [arguments, failure] : cases) {
    SCOPED_TRACE(failure);
    EXPECT_THAT(stat_task_save(test_services(), arguments), FailsWith(Eq(failure)));
    EXPECT_EQ(entries(project.path()), std::set<std::string>{"file.txt"});
  }
}

// Answers each dialog with the next scripted choice and records what it was
// asked to show.
class ScriptedDialogs final : public DrawingDialogs {
 public:
  // Records the options before looking for an answer, so a cancelled dialog counts as shown too.
  // Once the answers run out, every further dialog acts as if the user had cancelled.
  std::optional<std::filesystem::path> choose_file(shell::FileDialogOptions options) override {
    shown.push_back(std::move(options));
    if (answers.empty()) return std::nullopt;
    auto answer = answers.front();
    answers.pop_front();
    return answer;
  }
  // Used from the front, one per dialog. An empty optional in the queue also stands for a cancel.
  std::deque<std::optional<std::filesystem::path>> answers;
  std::vector<shell::FileDialogOptions> shown;
};

// "stat_open" reads back a saved task as it was saved, and refuses a task
// file altered on disk in any way the task rules forbid; cancelling answers
// null.
TEST(StatTaskOpen, ReadsASavedTaskAndRefusesTamperedOnes) {
  const zelqa::testing::TempDir project;
  const json document = task_document();
  const auto reply =
      stat_task_save(test_services(), {{"project", project.path().native()}, {"task", document}});
  ASSERT_TRUE(reply.has_value()) << reply.error().message;
  const std::filesystem::path task_path = (*reply)["taskPath"].get<std::string>();

  ScriptedDialogs dialogs;
  dialogs.answers = {task_path};
  EXPECT_THAT(stat_task_open(dialogs),
              HoldsValue(Eq(json{{"path", task_path.native()}, {"task", document}})));
  ASSERT_EQ(dialogs.shown.size(), 1u);
  EXPECT_EQ(dialogs.shown[0].kind, shell::FileDialogKind::PickFile);
  ASSERT_EQ(dialogs.shown[0].filters.size(), 1u);
  EXPECT_EQ(dialogs.shown[0].filters[0].name, "Zelqa 统计绘图任务");
  EXPECT_EQ(dialogs.shown[0].filters[0].extensions, std::vector<std::string>{"json"});

  // The only scripted answer was used up by the call above, so this dialog is cancelled. That is a
  // successful null, not an error.
  EXPECT_THAT(stat_task_open(dialogs), HoldsValue(Eq(json(nullptr))));

  // The raw string needs its x delimiter: the text contains a closing parenthesis followed by a
  // quote, which would end a plain raw string early.
  const std::string evil_svg =
      R"x(<svg xmlns="http://www.w3.org/2000/svg"><rect width="1" height="1" onload="fetch('x')"/></svg>)x";
  // x 3 is one past the last column, 2. 100,001 used rows with none skipped is one above the limit
  // on the sum. Cutting the text at 200 bytes leaves JSON that never closes.
  const std::vector<std::pair<std::string, std::string>> tampered = {
      {"x moved past the table", with(document, "/x", 3).dump(2)},
      {"label column past the table", with(document, "/options/labelColumn", 9).dump(2)},
      {"image swapped for a script",
       with(document, "/result/png", base::base64_encode("#!/bin/sh\n")).dump(2)},
      {"rows inflated", with(document, "/result/used", 100'001).dump(2)},
      {"version raised", with(document, "/version", 2).dump(2)},
      {"cut short", document.dump(2).substr(0, 200)},
      {"not JSON", "Rscript -e 'q()'"},
  };
  for (const auto& [name, text] : tampered) {
    SCOPED_TRACE(name);
    // The case name doubles as the file name. The path table further down reuses "not JSON.json"
    // from this loop, so renaming that case means changing it there too.
    const std::filesystem::path path = project / (name + ".json");
    zelqa::testing::write_text(path, text);
    dialogs.answers = {path};
    EXPECT_FALSE(stat_task_open(dialogs).has_value());
  }
  zelqa::testing::write_text(project / "svg.json", with(document, "/result/svg", evil_svg).dump(2));
  dialogs.answers = {project / "svg.json"};
  EXPECT_FALSE(stat_task_open(dialogs).has_value());

  // Three different refusals: a full path with no file, a path that isn't absolute, and a file
  // that exists but doesn't parse.
  const std::vector<std::pair<std::filesystem::path, std::string>> paths = {
      {project / "absent.json", "所选路径不存在或无法访问"},
      {"task.json", "请选择完整的本机文件或文件夹路径"},
      {project / "not JSON.json", "不是有效的统计绘图任务文件"},
  };
  for (const auto& [path, failure] : paths) {
    SCOPED_TRACE(path.native());
    dialogs.answers = {path};
    EXPECT_THAT(stat_task_open(dialogs), FailsWith(Eq(failure)));
  }
}

// "stat_pdf" checks the PDF before any dialog, writes it whole where the user
// chose (replacing a file there), and refuses names that are not ".pdf".
TEST(StatPdfSave, SavesWhereTheUserChose) {
  const zelqa::testing::TempDir folder;
  const json arguments{{"pdf", base::base64_encode(kPdf)}};
  ScriptedDialogs dialogs;

  EXPECT_THAT(stat_pdf_save(dialogs, {{"pdf", base::base64_encode("<html>")}}),
              FailsWith(Eq("图片格式无效或过大")));
  EXPECT_THAT(stat_pdf_save(dialogs, json::object()), FailsWith(Eq("绘图内容无效")));
  // Neither refusal above opened a dialog: a PDF with the wrong contents and a missing one are
  // both caught first.
  EXPECT_TRUE(dialogs.shown.empty());

  // No answer has been scripted yet, so the dialog opens once and is cancelled, which is answered
  // with null.
  EXPECT_THAT(stat_pdf_save(dialogs, arguments), HoldsValue(Eq(json(nullptr))));
  ASSERT_EQ(dialogs.shown.size(), 1u);
  EXPECT_EQ(dialogs.shown[0].kind, shell::FileDialogKind::SaveFile);
  EXPECT_EQ(dialogs.shown[0].default_name, "statistical-plot.pdf");
  ASSERT_EQ(dialogs.shown[0].filters.size(), 1u);
  EXPECT_EQ(dialogs.shown[0].filters[0].name, "PDF");
  EXPECT_EQ(dialogs.shown[0].filters[0].extensions, std::vector<std::string>{"pdf"});

  // The old text is 47 bytes and the PDF 20, so writing over it without truncating would leave 27
  // old bytes at the end and fail the comparison below. The capital extension also shows that
  // ".PDF" is accepted.
  zelqa::testing::write_text(folder / "Plot.PDF",
                             "an older, longer file that the new one replaces");
  // An empty second field means that the save succeeds. A missing parent folder is refused and not
  // created, and a bare file name is refused because it isn't a full path.
  const std::vector<std::pair<std::filesystem::path, std::string>> cases = {
      {folder / "Plot.PDF", ""},
      {folder / "plot.pdf", ""},
      {folder / "plot.png", "请选择 .pdf 文件名"},
      {folder / "plot", "请选择 .pdf 文件名"},
      {folder / "missing" / "plot.pdf", "所选路径不存在或无法访问"},
      {"plot.pdf", "保存位置无效"},
  };
  for (const auto& [path, failure] : cases) {
    SCOPED_TRACE(path.native());
    dialogs.answers = {path};
    const auto answer = stat_pdf_save(dialogs, arguments);
    if (failure.empty()) {
      EXPECT_THAT(answer, HoldsValue(Eq(json{{"path", path.native()}})));
      EXPECT_EQ(zelqa::testing::read_text(path), kPdf);
    } else {
      EXPECT_THAT(answer, FailsWith(Eq(failure)));
      // A refused name must leave no file behind, not even an empty one.
      EXPECT_FALSE(std::filesystem::exists(path));
    }
  }
}

// The drawing command hands the three task actions here by name.
TEST(StatTaskActions, RouteByName) {
  // Kept as a shared pointer so that the test can still read the recorded dialogs after the
  // services have taken their own hold on the object.
  auto dialogs = std::make_shared<ScriptedDialogs>();
  const DrawingHandOn actions = stat_task_actions(stat_task_services(dialogs, "2.0.1"));
  EXPECT_THAT(actions("stat_open", json::object()), HoldsValue(Eq(json(nullptr))));
  EXPECT_THAT(actions("stat_pdf", json::object()), FailsWith(Eq("绘图内容无效")));
  EXPECT_THAT(actions("stat_save", json::object()), FailsWith(Eq("绘图内容无效")));
  // Rendering isn't one of the actions handled here, so its name gets the same kind of failure
  // reply as an unsupported action.
  EXPECT_THAT(actions("stat_render", json::object()), FailsWith(Eq("绘图操作不支持")));
  // Only "stat_open" reached a dialog; the PDF and save calls failed on their empty arguments
  // before asking for anything.
  EXPECT_EQ(dialogs->shown.size(), 1u);
}

}  // namespace
}  // namespace zelqa::figures

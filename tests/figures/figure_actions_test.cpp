#include "figures/figure_actions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "base/base64.h"
#include "figures/figure_errors.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace zelqa::figures {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::Eq;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using zelqa::testing::FailsWith;
using zelqa::testing::HoldsValue;
using zelqa::testing::Succeeds;

constexpr std::string_view kProject = R"({"format":"zelqa-figure","version":1,"items":[]})";
constexpr std::string_view kSvg =
    R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 10 10"><rect width="4" height="4"/></svg>)";
constexpr std::string_view kRequestId = "6f1c2d3e-4f50-4617-8829-3a4b5c6d7e8f";
// The manual clock's start, 2024-01-01T00:00:00Z.
constexpr std::uint64_t kStartSeconds = 1704067200;
const std::string kPngBytes = std::string("\x89PNG\r\n\x1a\n", 8) + "IHDR-body";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

std::vector<fs::path> entries(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path().filename());
  std::sort(found.begin(), found.end());
  return found;
}

// The dialog's stand-in: answers with the path it was given (nothing: the
// user cancelled) and records what it was asked to show.
class AnsweringDialogs final : public DrawingDialogs {
 public:
  std::optional<fs::path> choose_file(shell::FileDialogOptions options) override {
    shown.push_back(std::move(options));
    return answer;
  }
  std::optional<fs::path> answer;
  std::vector<shell::FileDialogOptions> shown;
};

// A signed-in user, an account folder in a temporary folder, the dialog
// stand-in, a manual clock, and the other parts' tasks as recorders.
class FigureActionsTest : public ::testing::Test {
 protected:
  FigureActionsTest() {
    services.paths.root = dir.path() / "account";
    services.paths.logs = dir.path() / "account" / "logs";
    services.signed_in_user = [this]() -> base::Result<records::User> {
      ++access_checks;
      if (!signed_in) return base::fail(std::string(sign_in_failure));
      return *signed_in;
    };
    services.bridge = [this]() -> base::Result<agent::bridge::CompanyLlm> {
      if (!bridge_failure.empty()) return base::fail(bridge_failure);
      return agent::bridge::CompanyLlm{"http://127.0.0.1:9/v1", "bridge-token"};
    };
    services.dialogs = dialogs;
    services.requests = std::make_shared<FigureRequestRegistry>(clock);
    services.clock = clock;
    services.tasks.generate = [this](const FigureModelRun& run) {
      return model_task("generate", run);
    };
    services.tasks.patch = [this](const FigureModelRun& run) { return model_task("patch", run); };
    services.tasks.pdf_helper = [this](PdfHelperAction helper, const json& body,
                                       const records::User& user) {
      calls.push_back("pdf " + std::string(pdf_helper_action_name(helper)) + " " + user.id + " " +
                      body.dump());
      return base::Result<json>(json{{"families", json::array({"Noto Sans"})}});
    };
    services.tasks.chat_import = [this](const json& body,
                                        const records::User& user) -> base::Result<json> {
      calls.push_back("chat_import " + user.id + " " + body.dump());
      return json{{"name", "a.svg"}, {"svg", "<svg/>"}};
    };
    services.tasks.bridge = [this](std::string_view action,
                                   const json& body) -> base::Result<json> {
      calls.push_back("bridge " + std::string(action) + " " + body.dump());
      return json(nullptr);
    };
  }

  base::Result<json> model_task(std::string_view which, const FigureModelRun& run) {
    calls.push_back(std::string(which) + " " + run.bridge.url + " " + run.user.id);
    if (during_task) return during_task(run);
    return json{{"svg", "<svg/>"}, {"text", "<svg/>"}};
  }

  base::Result<json> dispatch(std::string_view action, const json& body) {
    return figure_dispatch(services, action, body);
  }

  // What the audit log holds, one entry per line.
  std::vector<std::string> audit_lines() const {
    std::vector<std::string> lines;
    std::ifstream in(services.paths.logs / "drawing-figure.jsonl");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::string audit(std::string_view action, bool ok, const json& path) const {
    return json{{"action", action},
                {"ok", ok},
                {"path", path},
                {"time", kStartSeconds},
                {"userId", "alice-id"}}
        .dump();
  }

  json body(json members, std::string_view lang = "zh") const {
    members["lang"] = lang;
    return members;
  }

  zelqa::testing::TempDir dir;
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  std::shared_ptr<AnsweringDialogs> dialogs = std::make_shared<AnsweringDialogs>();
  FigureActionServices services;
  std::optional<records::User> signed_in = records::User{.id = "alice-id", .username = "alice"};
  std::string sign_in_failure = "AUTH_SERVICE_UNAVAILABLE: 认证服务暂不可用";
  std::string bridge_failure;
  std::function<base::Result<json>(const FigureModelRun&)> during_task;
  int access_checks = 0;
  std::vector<std::string> calls;
};

// Which part answers each name: the bridge's names go to the bridge unchecked
// and unaudited, the PDF and chat-import names to their tasks with the helper
// action and the signed-in user, and names outside the table are refused with
// an audit line.
TEST_F(FigureActionsTest, RoutesEveryNameToItsPart) {
  struct Case {
    std::string_view action;
    std::optional<std::string> call;  // what the part recorded; none: refused
    bool audited;
  };
  const json plain = {{"x", 1}};
  const std::vector<Case> cases = {
      {"figure_bridge_poll", "bridge figure_bridge_poll {\"x\":1}", false},
      {"figure_bridge_", "bridge figure_bridge_ {\"x\":1}", false},
      {"figure_bridge_anything", "bridge figure_bridge_anything {\"x\":1}", false},
      {"figure_bridge", std::nullopt, true},
      {"figure_fonts", "pdf fonts alice-id {\"x\":1}", true},
      {"figure_pdf_prepare", "pdf prepare alice-id {\"x\":1}", true},
      {"figure_pdf_inspect", "pdf inspect alice-id {\"x\":1}", true},
      {"figure_pdf_import", "pdf import alice-id {\"x\":1}", true},
      {"figure_chat_import", "chat_import alice-id {\"x\":1}", true},
      {"figure_fontz", std::nullopt, true},
      {"figure_save_", std::nullopt, true},
      {"figure_pdf_importX", std::nullopt, true},
      {"figure_", std::nullopt, true},
      {"figure_chat_importer", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    calls.clear();
    fs::remove_all(services.paths.logs);
    const auto answer = dispatch(c.action, plain);
    if (c.call) {
      EXPECT_THAT(answer, Succeeds());
      EXPECT_THAT(calls, ElementsAre(*c.call));
    } else {
      EXPECT_THAT(answer, FailsWith(Eq("不支持此拼图操作")));
      EXPECT_THAT(calls, IsEmpty());
    }
    if (c.audited) {
      EXPECT_THAT(audit_lines(), ElementsAre(audit(c.action, c.call.has_value(), nullptr)));
    } else {
      EXPECT_FALSE(fs::exists(services.paths.logs / "drawing-figure.jsonl"));
    }
  }
}

// The bridge's actions answer without a sign-in; every other action needs
// one, and without it answers the check's text in the request's language and
// writes no audit line.
TEST_F(FigureActionsTest, SignInIsCheckedExceptForTheBridge) {
  signed_in.reset();
  EXPECT_THAT(dispatch("figure_bridge_poll", json::object()), HoldsValue(Eq(json(nullptr))));
  EXPECT_THAT(access_checks, Eq(0));
  EXPECT_THAT(calls, ElementsAre("bridge figure_bridge_poll {}"));
  calls.clear();
  EXPECT_THAT(dispatch("figure_fonts", body({}, "en")),
              FailsWith(Eq(figure_error_text(sign_in_failure, true))));
  EXPECT_THAT(dispatch("figure_fonts", body({})), FailsWith(Eq(sign_in_failure)));
  sign_in_failure = "UNAUTHORIZED: 登录已过期";
  EXPECT_THAT(dispatch("figure_cancel", body({{"requestId", kRequestId}}, "en")),
              FailsWith(Eq("UNAUTHORIZED: Your sign-in has changed. Sign in again and retry.")));
  EXPECT_THAT(calls, IsEmpty());
  EXPECT_FALSE(fs::exists(services.paths.logs));
}

// The language of the answer and the dialogs: English only for a body object
// whose "lang" is exactly "en".
TEST_F(FigureActionsTest, EnglishOnlyForLangEn) {
  struct Case {
    std::string_view name;
    json body;
    bool english;
  };
  const std::vector<Case> cases = {
      {"en", {{"lang", "en"}}, true},          {"no lang", json::object(), false},
      {"EN", {{"lang", "EN"}}, false},         {"en-US", {{"lang", "en-US"}}, false},
      {"lang not text", {{"lang", 1}}, false}, {"zh", {{"lang", "zh"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dialogs->shown.clear();
    json export_body = c.body;
    export_body["format"] = "pdf";
    EXPECT_THAT(dispatch("figure_export", export_body),
                FailsWith(Eq(c.english ? "Unsupported export format" : "不支持此导出格式")));
    EXPECT_THAT(dispatch("figure_open", c.body), HoldsValue(Eq(json(nullptr))));
    json svg_body = c.body;
    svg_body["format"] = "svg";
    svg_body["svg"] = kSvg;
    EXPECT_THAT(dispatch("figure_export", svg_body), HoldsValue(Eq(json(nullptr))));
    ASSERT_THAT(dialogs->shown, SizeIs(2));
    EXPECT_THAT(dialogs->shown[0].filters[0].name, Eq(c.english ? "Figures" : "论文图与拼图项目"));
    EXPECT_THAT(dialogs->shown[1].filters[0].name, Eq(c.english ? "Images" : "图片"));
  }
  // The body need not be an object at all.
  EXPECT_THAT(dispatch("figure_export", json::array({"en"})), FailsWith(Eq("绘图内容无效")));
}

// The audit line's exact form, with the time of writing in whole seconds and
// 0 for an instant before 1970.
TEST(FigureAuditLine, IsOneCompactSortedObject) {
  const base::Clock::WallTime at{std::chrono::milliseconds(1'704'067'200'999)};
  EXPECT_THAT(
      figure_audit_line("figure_export", json{{"path", "/tmp/a.png"}, {"other", 1}}, "u-1", at),
      Eq(R"({"action":"figure_export","ok":true,"path":"/tmp/a.png","time":1704067200,"userId":"u-1"})"
         "\n"));
  EXPECT_THAT(
      figure_audit_line("figure_open", json(nullptr), "u-1", at),
      Eq(R"({"action":"figure_open","ok":true,"path":null,"time":1704067200,"userId":"u-1"})"
         "\n"));
  EXPECT_THAT(
      figure_audit_line("figure_open_path", json{{"path", 5}}, "u-1", at),
      Eq(R"({"action":"figure_open_path","ok":true,"path":null,"time":1704067200,"userId":"u-1"})"
         "\n"));
  const base::Clock::WallTime before_1970{std::chrono::seconds(-5)};
  EXPECT_THAT(figure_audit_line("figure_save", base::fail("保存位置无效"), "u-1", before_1970),
              Eq(R"({"action":"figure_save","ok":false,"path":null,"time":0,"userId":"u-1"})"
                 "\n"));
}

// What the log holds after a failure, a cancelled dialog and a save: one line
// each, in the order the actions ended; the save's line names the new version
// folder.
TEST_F(FigureActionsTest, AuditLinesFollowTheActions) {
  EXPECT_THAT(dispatch("figure_open_path", body({{"path", "relative.zelqa.json"}})),
              FailsWith(Eq("请选择完整的本机文件或文件夹路径")));
  EXPECT_THAT(dispatch("figure_open", body({})), HoldsValue(Eq(json(nullptr))));
  fs::create_directories(dir / "project");
  const auto saved = dispatch(
      "figure_save",
      body({{"project", (dir / "project").string()}, {"document", kProject}, {"svg", kSvg}}));
  ASSERT_THAT(saved, Succeeds());
  const fs::path version = saved->at("path").get<std::string>();
  EXPECT_THAT(version.parent_path(), Eq(fs::canonical(dir / "project")));
  EXPECT_THAT(audit_lines(), ElementsAre(audit("figure_open_path", false, nullptr),
                                         audit("figure_open", true, nullptr),
                                         audit("figure_save", true, version.string())));
}

// A log that cannot be written changes no answer: a file where the logs
// folder should be, and a folder where the log file should be.
TEST_F(FigureActionsTest, UnwritableLogChangesNoAnswer) {
  fs::create_directories(dir / "project");
  const json save =
      body({{"project", (dir / "project").string()}, {"document", kProject}, {"svg", kSvg}});
  for (const bool file_in_the_way : {true, false}) {
    SCOPED_TRACE(file_in_the_way ? "logs is a file" : "the log is a folder");
    fs::remove_all(services.paths.logs);
    fs::create_directories(services.paths.root);
    if (file_in_the_way) {
      write_file(services.paths.logs, "not a folder");
    } else {
      fs::create_directories(services.paths.logs / "drawing-figure.jsonl");
    }
    EXPECT_THAT(dispatch("figure_save", save), Succeeds());
    EXPECT_THAT(dispatch("figure_fontz", body({})), FailsWith(Eq("不支持此拼图操作")));
    EXPECT_THAT(dispatch("figure_open", body({})), HoldsValue(Eq(json(nullptr))));
  }
}

// The save's provenance: refused whole before anything is written unless it
// is an object with a sound "sessionId" and "path"; when sound, written beside
// the version exactly as sent, inside the fixed record.
TEST_F(FigureActionsTest, SaveChecksAndWritesProvenance) {
  struct Case {
    std::string_view name;
    json provenance;
    bool valid;
  };
  const std::string longest_id(128, 'a');
  const std::vector<Case> cases = {
      {"null", nullptr, false},
      {"text", "session", false},
      {"no sessionId", {{"path", "/x.svg"}}, false},
      {"no path", {{"sessionId", "s1"}}, false},
      {"sessionId of 129 bytes", {{"sessionId", longest_id + "a"}, {"path", "/x.svg"}}, false},
      {"sessionId with a dot", {{"sessionId", "s.1"}, {"path", "/x.svg"}}, false},
      {"empty sessionId", {{"sessionId", ""}, {"path", "/x.svg"}}, false},
      {"sessionId not text", {{"sessionId", 7}, {"path", "/x.svg"}}, false},
      {"empty path", {{"sessionId", "s1"}, {"path", ""}}, false},
      {"path of 8193 bytes", {{"sessionId", "s1"}, {"path", std::string(8193, 'p')}}, false},
      {"sessionId of 128 bytes, extra members",
       {{"sessionId", longest_id}, {"path", "/chat/图.svg"}, {"extra", {{"z", 1}, {"a", nullptr}}}},
       true},
      {"path of 8192 bytes", {{"sessionId", "A-b_9"}, {"path", std::string(8192, 'p')}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path project = dir / "project";
    fs::remove_all(project);
    fs::create_directories(project);
    json request = body({{"project", project.string()}, {"document", kProject}, {"svg", kSvg}});
    request["provenance"] = c.provenance;
    const FigureActionContext context{.action = "figure_save",
                                      .body = request,
                                      .services = services,
                                      .user = *signed_in,
                                      .english = false};
    const auto saved = figure_action(context);
    if (!c.valid) {
      EXPECT_THAT(saved, FailsWith(Eq("绘图来源信息无效")));
      EXPECT_THAT(entries(project), IsEmpty());
      continue;
    }
    ASSERT_THAT(saved, Succeeds());
    const fs::path version = saved->at("path").get<std::string>();
    EXPECT_THAT(entries(version),
                ElementsAre("figure-provenance.json", "figure.svg", "figure.zelqa.json"));
    EXPECT_THAT(
        read_file(version / "figure-provenance.json"),
        Eq(R"({"kind":"figure-editor","source":)" + c.provenance.dump() + R"(,"version":1})"));
    EXPECT_THAT(read_file(version / "figure.zelqa.json"), Eq(kProject));
  }
}

// A save without provenance writes no provenance file; a PNG data URL becomes
// the version's PNG; a bad PNG refuses the save before anything is written.
TEST_F(FigureActionsTest, SaveWritesTheVersion) {
  const fs::path project = dir / "project";
  fs::create_directories(project);
  json request = body({{"project", project.string()}, {"document", kProject}, {"svg", kSvg}});
  request["png"] = "data:image/png;base64," + base::base64_encode(kPngBytes);
  const auto saved = dispatch("figure_save", request);
  ASSERT_THAT(saved, Succeeds());
  const fs::path version = saved->at("path").get<std::string>();
  EXPECT_THAT(entries(version), ElementsAre("figure.png", "figure.svg", "figure.zelqa.json"));
  EXPECT_THAT(read_file(version / "figure.png"), Eq(kPngBytes));
  EXPECT_THAT(read_file(version / "figure.svg"), Eq(kSvg));

  request["png"] = "data:image/png;base64," + base::base64_encode("not a png");
  EXPECT_THAT(dispatch("figure_save", request), FailsWith(Eq("图片格式无效")));
  request["png"] = 5;  // not text: no PNG
  EXPECT_THAT(dispatch("figure_save", request), Succeeds());
  EXPECT_THAT(entries(project), SizeIs(2));
}

// Opening through the dialog: a project file (any letter case of ".json") is
// read as a project, an SVG file as checked SVG text, a cancel answers null.
TEST_F(FigureActionsTest, OpenReadsProjectsAndSvg) {
  write_file(dir / "Figure.JSON", kProject);
  write_file(dir / "figure.svg", kSvg);
  write_file(dir / "bad.json", R"({"format":"other","version":1,"items":[]})");
  write_file(dir / "script.svg",
             R"(<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script></svg>)");
  struct Case {
    std::string_view file;
    std::variant<json, std::string> answer;  // the value, or the failure text
  };
  const std::vector<Case> cases = {
      {"Figure.JSON", json{{"document", json::parse(kProject)}, {"name", "Figure.JSON"}}},
      {"figure.svg", json{{"name", "figure.svg"}, {"svg", kSvg}}},
      {"bad.json", std::string("这不是支持的论文拼图项目文件")},
      {"script.svg", std::string("图中包含可执行内容，请另存为静态 SVG 后重试")},
      {"missing.svg", std::string("所选路径不存在或无法访问")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    dialogs->answer = dir / c.file;
    const auto opened = dispatch("figure_open", body({}));
    if (const json* value = std::get_if<json>(&c.answer)) {
      EXPECT_THAT(opened, HoldsValue(Eq(*value)));
    } else {
      EXPECT_THAT(opened, FailsWith(Eq(std::get<std::string>(c.answer))));
    }
  }
  ASSERT_FALSE(dialogs->shown.empty());
  EXPECT_THAT(dialogs->shown[0].kind, Eq(shell::FileDialogKind::PickFile));
  EXPECT_THAT(dialogs->shown[0].filters[0].extensions, ElementsAre("svg", "json"));
}

// Exporting through the dialog: the file is created new with the exact bytes
// and named in the answer; an existing file is refused and left untouched; an
// unsafe SVG is refused before any dialog.
TEST_F(FigureActionsTest, ExportWritesANewFileOnly) {
  dialogs->answer = dir / "out.png";
  const json png = body(
      {{"format", "png"}, {"dataUrl", "data:image/png;base64," + base::base64_encode(kPngBytes)}});
  EXPECT_THAT(dispatch("figure_export", png),
              HoldsValue(Eq(json{{"path", (dir / "out.png").string()}})));
  EXPECT_THAT(read_file(dir / "out.png"), Eq(kPngBytes));
  EXPECT_THAT(dialogs->shown.back().default_name, Eq("Zelqa-Figure.png"));
  EXPECT_THAT(dialogs->shown.back().filters[0].extensions, ElementsAre("png"));
  EXPECT_THAT(dialogs->shown.back().kind, Eq(shell::FileDialogKind::SaveFile));

  write_file(dir / "taken.svg", "old bytes");
  dialogs->answer = dir / "taken.svg";
  const json svg = body({{"format", "svg"}, {"svg", kSvg}}, "en");
  EXPECT_THAT(dispatch("figure_export", svg),
              FailsWith(Eq("The file exists or cannot be saved; choose another filename")));
  EXPECT_THAT(read_file(dir / "taken.svg"), Eq("old bytes"));

  const std::size_t shown = dialogs->shown.size();
  dialogs->answer = dir / "unsafe.svg";
  EXPECT_THAT(
      dispatch("figure_export", body({{"format", "svg"}, {"svg", "<svg onload=\"x()\"/>"}})),
      FailsWith(Eq("图中包含可执行内容，请另存为静态 SVG 后重试")));
  EXPECT_THAT(dialogs->shown, SizeIs(shown));
  EXPECT_FALSE(fs::exists(dir / "unsafe.svg"));

  dialogs->answer = fs::path("bare-name.svg");
  EXPECT_THAT(dispatch("figure_export", body({{"format", "svg"}, {"svg", kSvg}})),
              FailsWith(Eq("保存位置无效")));
  dialogs->answer = dir / "no-folder" / "x.svg";
  EXPECT_THAT(dispatch("figure_export", body({{"format", "svg"}, {"svg", kSvg}})),
              FailsWith(Eq("所选路径不存在或无法访问")));
  EXPECT_THAT(audit_lines().front(), Eq(audit("figure_export", true, (dir / "out.png").string())));
}

// A model edit runs under its request id: while it runs the id is refused, a
// cancel reaches the task's flag and the edit ends cancelled; afterwards the
// id is free again.
TEST_F(FigureActionsTest, GenerateRunsOnceAndCanBeCancelled) {
  const json request = body({{"requestId", kRequestId}, {"prompt", "bigger"}}, "en");
  during_task = [&](const FigureModelRun& run) -> base::Result<json> {
    EXPECT_THAT(run.body, Eq(request));
    EXPECT_THAT(run.bridge.token, Eq("bridge-token"));
    EXPECT_THAT(dispatch("figure_generate", request),
                FailsWith(Eq("Figure request is already running")));
    EXPECT_THAT(dispatch("figure_patch", request),
                FailsWith(Eq("Figure request is already running")));
    EXPECT_FALSE(run.cancelled->load());
    EXPECT_THAT(dispatch("figure_cancel", body({{"requestId", kRequestId}})),
                HoldsValue(Eq(json{{"ok", true}})));
    if (run.cancelled->load()) return base::fail(std::string(kFigureCancelledText));
    return json{{"svg", "<svg/>"}};
  };
  EXPECT_THAT(dispatch("figure_generate", request), FailsWith(Eq("FIGURE_CANCELLED")));
  EXPECT_THAT(calls, ElementsAre("generate http://127.0.0.1:9/v1 alice-id"));

  during_task = nullptr;
  EXPECT_THAT(dispatch("figure_generate", request),
              HoldsValue(Eq(json{{"svg", "<svg/>"}, {"text", "<svg/>"}})));
}

// A cancel that comes first keeps the id from running for 600 s; another
// account can neither cancel nor run it; a failed bridge or a task that ends
// abnormally frees the id.
TEST_F(FigureActionsTest, RequestIdRulesReachTheTasks) {
  const json request = body({{"requestId", kRequestId}});
  EXPECT_THAT(dispatch("figure_cancel", request), HoldsValue(Eq(json{{"ok", true}})));
  EXPECT_THAT(dispatch("figure_generate", request), FailsWith(Eq("FIGURE_CANCELLED")));
  signed_in->id = "bob-id";
  EXPECT_THAT(dispatch("figure_patch", request),
              FailsWith(Eq("UNAUTHORIZED: 登录状态已变化，请重新登录后重试")));
  EXPECT_THAT(dispatch("figure_cancel", request),
              FailsWith(Eq("UNAUTHORIZED: 登录状态已变化，请重新登录后重试")));
  signed_in->id = "alice-id";
  clock->advance(std::chrono::seconds(599));
  EXPECT_THAT(dispatch("figure_patch", request), FailsWith(Eq("FIGURE_CANCELLED")));
  EXPECT_THAT(calls, IsEmpty());
  clock->advance(std::chrono::seconds(1));

  bridge_failure = "无法启动对话连接";
  EXPECT_THAT(dispatch("figure_generate", request), FailsWith(Eq("无法启动对话连接")));
  bridge_failure.clear();
  during_task = [](const FigureModelRun&) -> base::Result<json> {
    throw std::runtime_error("task lost");
  };
  EXPECT_THROW(static_cast<void>(dispatch("figure_generate", request)), std::runtime_error);
  during_task = nullptr;
  EXPECT_THAT(dispatch("figure_patch", request), Succeeds());
  EXPECT_THAT(dispatch("figure_generate", body({{"requestId", "not-a-uuid"}}, "en")),
              FailsWith(Eq("Invalid figure request ID")));
}

// The object-level edit's answer reaches the user only while the same account
// is signed in after it.
TEST_F(FigureActionsTest, PatchChecksTheAccountAfterItsTask) {
  const json request = body({{"requestId", kRequestId}});
  const records::User alice{.id = "alice-id"};
  const FigureActionContext context{.action = "figure_patch",
                                    .body = request,
                                    .services = services,
                                    .user = alice,
                                    .english = false};
  during_task = [&](const FigureModelRun&) -> base::Result<json> {
    signed_in->id = "bob-id";
    return json{{"objects", json::array()}};
  };
  EXPECT_THAT(figure_action(context), FailsWith(Eq("UNAUTHORIZED: 登录账号已变化")));
  during_task = [&](const FigureModelRun&) -> base::Result<json> {
    signed_in.reset();
    return json{{"objects", json::array()}};
  };
  EXPECT_THAT(figure_action(context), FailsWith(Eq(sign_in_failure)));
  signed_in = records::User{.id = "alice-id"};
  during_task = nullptr;
  const int checks_before = access_checks;
  EXPECT_THAT(figure_action(context), HoldsValue(Eq(json{{"svg", "<svg/>"}, {"text", "<svg/>"}})));
  EXPECT_THAT(access_checks, Eq(checks_before + 1));
  // The whole-figure task checks the account itself.
  during_task = [&](const FigureModelRun&) -> base::Result<json> {
    signed_in->id = "bob-id";
    return json{{"svg", "<svg/>"}};
  };
  const FigureActionContext generate{.action = "figure_generate",
                                     .body = request,
                                     .services = services,
                                     .user = alice,
                                     .english = false};
  EXPECT_THAT(figure_action(generate), HoldsValue(Eq(json{{"svg", "<svg/>"}})));
}

// The chat import reaches the real import through the dispatcher, for the
// signed-in user: an SVG file as checked text, an image as a data URL, and
// the import's refusal in the request's language.
TEST_F(FigureActionsTest, ChatImportThroughTheRealImport) {
  services.tasks =
      figure_tasks_of_this_program(services.paths, services.signed_in_user, PdfHelperServices{});
  write_file(dir / "from-chat.svg", kSvg);
  write_file(dir / "photo.PNG", kPngBytes);
  write_file(dir / "anim.gif", "GIF89a");
  EXPECT_THAT(dispatch("figure_chat_import", body({{"path", (dir / "from-chat.svg").string()}})),
              HoldsValue(Eq(json{{"name", "from-chat.svg"}, {"svg", kSvg}})));
  EXPECT_THAT(
      dispatch("figure_chat_import", body({{"path", (dir / "photo.PNG").string()}})),
      HoldsValue(Eq(json{{"dataUrl", "data:image/png;base64," + base::base64_encode(kPngBytes)},
                         {"name", "photo.PNG"}})));
  EXPECT_THAT(dispatch("figure_chat_import", body({{"path", (dir / "anim.gif").string()}})),
              FailsWith(Eq("请选择 SVG、PNG、JPG 或 WebP 图片")));
  EXPECT_THAT(audit_lines(), SizeIs(3));
}

}  // namespace
}  // namespace zelqa::figures

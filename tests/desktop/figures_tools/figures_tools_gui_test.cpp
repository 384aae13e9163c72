// The statistics plot and figure editor tabs in the real program under the
// test display. One walk imports a table into the statistics tab and has the
// program's R runtime draw it; the other files a figure request through the
// program's "--figure-command" mode, as the agent shell does, and the open
// editor answers it.
//
// The page is driven by a script the test evaluates every half second: it
// looks at what the page shows, takes the next step, and reports what it saw
// through the invoke bridge to a probe the test registers under
// "app_update", a command this build leaves unregistered.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "../signed_in_desktop.h"
#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/run_process.h"
#include "testing/temp_dir.h"
#include "testing/zelqa_exe.h"

// Last: it takes in the screen capture, whose Xlib macros clash with names above.
#include "../server_walk.h"

namespace zelqa::desktop {
namespace {

using nlohmann::json;

constexpr const char* kLinId = "6f1d0a52-3c7e-4b9a-8e21-5d4c3b2a1f09";
constexpr const char* kTable = "group,value\nctrl,1.2\nctrl,1.5\nctrl,1.1\ntreated,2.3\ntreated,NA\ntreated,2.9\n";

// The start of a walk: the drawing view opened on the tab named `tab`.
std::string prelude() {
  return walk_prelude(json::object()) +
         "  const seen = {};"
         "  const tab = (index) => all('.figures-pane [role=tab]')[index];"
         "  const pick = (testId, name, text) => {"
         "    const input = q('[data-testid=' + testId + ']');"
         "    const files = new DataTransfer();"
         "    files.items.add(new File([text], name));"
         "    input.files = files.files;"
         "    input.dispatchEvent(new Event('change', {bubbles: true}));"
         "  };";
}

// The statistics tab draws an imported table with R: the preview is the PNG R
// made, with the rows it plotted and left out.
TEST(FiguresToolsGui, StatisticsPlotRenderedByR) {
  testing::TempDir dir;
  SignedInDesktop signed_in;
  ASSERT_NO_FATAL_FAILURE(sign_in_lin(dir, kLinId, signed_in));
  Walk walk;
  walk.shots = "figures_tools_";
  walk.script = "(() => {" + prelude() + "  const table = " + json(kTable).dump() +
                ";"
                "  switch (e2e.phase) {"
                "    case 'open': {"
                "      const nav = q('button[data-pane=figures]');"
                "      if (nav) { nav.click(); e2e.phase = 'tab'; }"
                "      break;"
                "    }"
                "    case 'tab': {"
                "      const stats = tab(2);"
                "      if (stats) { stats.click(); e2e.phase = 'import'; }"
                "      break;"
                "    }"
                "    case 'import': {"
                "      if (!q('[data-testid=stats-file]')) break;"
                "      pick('stats-file', 'groups.csv', table);"
                "      e2e.phase = 'columns';"
                "      break;"
                "    }"
                "    case 'columns': {"
                "      const columns = q('[data-testid=stats-columns]');"
                "      if (!columns) break;"
                "      seen.columns = columns.innerText;"
                "      q('[data-testid=stats-render]').click();"
                "      e2e.phase = 'rendering';"
                "      break;"
                "    }"
                "    case 'rendering': {"
                "      const failed = q('[data-testid=stats-error-render]');"
                "      if (failed) { seen.error = failed.innerText; seen.failed = true; break; }"
                "      const preview = q('[data-testid=stats-preview]');"
                "      if (!preview || !preview.complete || preview.naturalWidth === 0) break;"
                "      seen.width = preview.naturalWidth;"
                "      seen.rows = q('[data-testid=stats-rows]').innerText;"
                "      preview.scrollIntoView({block: 'center'});"
                "      e2e.phase = 'shot-statistics';"
                "      break;"
                "    }"
                "    case 'statistics-seen': e2e.phase = 'done'; break;"
                "  }"
                "  report({...seen, phase: e2e.phase});"
                "})();";
  Walked walked;
  ASSERT_NO_FATAL_FAILURE(walk_page(signed_in, walk, walked));
  EXPECT_TRUE(walked.finished) << walked.seen.dump();
  EXPECT_THAT(walked.seen.value("columns", ""), ::testing::HasSubstr("value"));
  // 144 dpi of the default 8-inch width.
  EXPECT_EQ(walked.seen.value("width", 0), 1152);
  // Five rows drawn and the one with a missing value left out, in either language.
  EXPECT_THAT(walked.seen.value("rows", ""), ::testing::ContainsRegex("5[^0-9]+1"));
}

// A request filed through "--figure-command" is claimed by the page's poll,
// brings up the figure editor, and the editor's answer is what the
// requesting process prints.
TEST(FiguresToolsGui, FigureCommandAnsweredByTheOpenEditor) {
  testing::TempDir dir;
  SignedInDesktop signed_in;
  ASSERT_NO_FATAL_FAILURE(sign_in_lin(dir, kLinId, signed_in));
  const std::string profile = signed_in.profile.string();
  const std::string home = (dir / "home").string();
  std::optional<std::future<testing::ProcessRun>> filed;
  std::atomic<bool> answered = false;
  Walk walk;
  walk.shots = "figures_tools_";
  walk.script = "(() => {" + prelude() +
                "  switch (e2e.phase) {"
                "    case 'open': if (q('button[data-pane=chat]')) e2e.phase = 'signed-in'; break;"
                "    case 'answered': {"
                "      const editor = q('[data-testid=editor-tab]');"
                "      seen.editorShown = !!editor && !editor.closest('[hidden]');"
                "      seen.notice = ((q('[data-testid=editor-notice]') || {}).innerText || '').trim();"
                "      e2e.phase = 'done';"
                "      break;"
                "    }"
                "  }"
                "  report({...seen, phase: e2e.phase});"
                "})();";
  walk.hook = [&](const std::string& phase) -> std::optional<std::string> {
    if (phase == "signed-in" && !filed) {
      const json request = {{"requestId", "7C9E6679-7425-40DE-944B-E07FC1F90AE7"}, {"action", "inspect"}, {"limit", 5}};
      testing::ProcessOptions options;
      options.stdin_text = request.dump();
      options.env["KAVREL_HOME"] = profile;
      // The account home the desktop was given, which a started process reads from its environment.
      options.env["ZELQA_ACCOUNT_HOME"] = home;
      filed = std::async(std::launch::async, [options] {
        return testing::run_process({testing::zelqa_exe(), "--figure-command"}, options);
      });
      return resume_script("signed-in", "waiting");
    }
    if (phase == "waiting" && filed && !answered &&
        filed->wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      answered = true;
      return resume_script("waiting", "answered");
    }
    return std::nullopt;
  };
  Walked walked;
  ASSERT_NO_FATAL_FAILURE(walk_page(signed_in, walk, walked));
  ASSERT_TRUE(filed.has_value());
  const testing::ProcessRun run = filed->get();
  EXPECT_TRUE(walked.finished) << walked.seen.dump();
  EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
  const json printed = json::parse(run.stdout_text, nullptr, false);
  ASSERT_TRUE(printed.is_object()) << run.stdout_text;
  EXPECT_EQ(printed.value("ok", false), true) << run.stdout_text;
  const json result = printed.value("result", json::object());
  EXPECT_EQ(result.value("requestId", ""), "7C9E6679-7425-40DE-944B-E07FC1F90AE7");
  EXPECT_EQ(result.value("itemCount", -1), 0);
  EXPECT_THAT(result.value("revision", ""), ::testing::MatchesRegex("[0-9a-f]{64}"));
  EXPECT_TRUE(walked.seen.value("editorShown", false)) << walked.seen.dump();
  EXPECT_THAT(walked.seen.value("notice", ""), ::testing::AnyOf("原生绘图操作已完成", "The figure operation is done."));
  // The request was answered: its record and result stay in the bridge folder.
  EXPECT_TRUE(std::filesystem::exists(signed_in.profile / "figure-commands" / "7C9E6679-7425-40DE-944B-E07FC1F90AE7.result"));
}

// A figure drawn by the hub's scripted model in the editor, then saved into
// a project folder on a "--figure-command" request: the version folder holds
// the document, the composed SVG with the model's drawing and the PNG the
// page rendered.
TEST(FiguresToolsGui, FigureEditedByTheModelAndSaved) {
  testing::TempDir dir;
  SignedInDesktop signed_in;
  ASSERT_NO_FATAL_FAILURE(sign_in_lin(dir, kLinId, signed_in));
  const std::string drawing =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1200\" height=\"850\" viewBox=\"0 0 1200 850\">"
      "<rect x=\"100\" y=\"100\" width=\"400\" height=\"300\" fill=\"#0f7b8a\"/>"
      "<text x=\"120\" y=\"80\" font-size=\"40\">Drawn by the model</text></svg>";
  const json answer = {{"choices", json::array({json{{"finish_reason", "stop"}, {"message", {{"content", "Here:\n" + drawing}}}}})}};
  signed_in.hub->script("POST", "/api/llm/chat/completions", peers::HubReply::json(200, answer));
  const auto project = dir / "project";
  std::filesystem::create_directories(project);
  const std::string profile = signed_in.profile.string();
  const std::string home = (dir / "home").string();
  std::optional<std::future<testing::ProcessRun>> filed;
  std::atomic<bool> answered = false;
  Walk walk;
  walk.shots = "figures_tools_";
  walk.script = "(() => {" + prelude() +
                "  switch (e2e.phase) {"
                "    case 'open': {"
                "      const nav = q('button[data-pane=figures]');"
                "      if (nav) { nav.click(); e2e.phase = 'tab'; }"
                "      break;"
                "    }"
                "    case 'tab': {"
                "      const editor = tab(3);"
                "      if (editor) { editor.click(); e2e.phase = 'prompt'; }"
                "      break;"
                "    }"
                "    case 'prompt': {"
                "      const prompt = q('[data-testid=editor-prompt]');"
                "      if (!prompt) break;"
                "      prompt.value = 'Draw a teal box with a title';"
                "      prompt.dispatchEvent(new Event('input', {bubbles: true}));"
                "      e2e.phase = 'ask';"
                "      break;"
                "    }"
                "    case 'ask': {"
                "      const run = q('[data-testid=editor-generate]');"
                "      if (!run || run.disabled) break;"
                "      run.click();"
                "      e2e.phase = 'drawing';"
                "      break;"
                "    }"
                "    case 'drawing': {"
                "      const failed = q('[data-testid=editor-error-model]');"
                "      if (failed) { seen.error = failed.innerText; seen.failed = true; break; }"
                "      if (all('[data-testid=editor-layers] li').length !== 1) break;"
                "      e2e.phase = 'shot-editor';"
                "      break;"
                "    }"
                "    case 'editor-seen': e2e.phase = 'edited'; break;"
                "    case 'saved': {"
                "      seen.savedPath = ((q('[data-testid=editor-saved-path]') || {}).innerText || '').trim();"
                "      e2e.phase = 'done';"
                "      break;"
                "    }"
                "  }"
                "  report({...seen, phase: e2e.phase});"
                "})();";
  walk.hook = [&](const std::string& phase) -> std::optional<std::string> {
    if (phase == "edited" && !filed) {
      const json request = {{"requestId", "0b8e3f4a-1d2c-4e5f-8a9b-7c6d5e4f3a21"}, {"action", "save"},
                            {"project", project.string()}, {"dpi", 96}};
      testing::ProcessOptions options;
      options.stdin_text = request.dump();
      options.env["KAVREL_HOME"] = profile;
      // The account home the desktop was given, which a started process reads from its environment.
      options.env["ZELQA_ACCOUNT_HOME"] = home;
      filed = std::async(std::launch::async, [options] {
        return testing::run_process({testing::zelqa_exe(), "--figure-command"}, options);
      });
      return resume_script("edited", "saving");
    }
    if (phase == "saving" && filed && !answered &&
        filed->wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      answered = true;
      return resume_script("saving", "saved");
    }
    return std::nullopt;
  };
  Walked walked;
  ASSERT_NO_FATAL_FAILURE(walk_page(signed_in, walk, walked));
  EXPECT_TRUE(walked.finished) << walked.seen.dump();
  ASSERT_TRUE(filed.has_value()) << walked.seen.dump();
  const testing::ProcessRun run = filed->get();
  const json printed = json::parse(run.stdout_text, nullptr, false);
  ASSERT_TRUE(printed.is_object()) << run.stdout_text;
  ASSERT_EQ(printed.value("ok", false), true) << run.stdout_text;
  const std::filesystem::path saved = printed["result"].value("path", "");
  EXPECT_EQ(saved.parent_path(), std::filesystem::canonical(project));
  EXPECT_THAT(walked.seen.value("savedPath", ""), ::testing::HasSubstr(saved.filename().string()));
  // One model request, carrying the request as typed.
  const auto chats = signed_in.hub->requests_to("/api/llm/chat/completions");
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_THAT(chats[0].body, ::testing::HasSubstr("Draw a teal box with a title"));
  const json document = json::parse(testing::read_text(saved / "figure.zelqa.json"));
  ASSERT_EQ(document["items"].size(), 1u);
  EXPECT_EQ(document["items"][0].value("kind", ""), "svg");
  EXPECT_THAT(testing::read_text(saved / "figure.svg"), ::testing::HasSubstr("Drawn by the model"));
  const std::string png = testing::read_text(saved / "figure.png");
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
}

}  // namespace
}  // namespace zelqa::desktop

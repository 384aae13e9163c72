// The drawing view's diagram and molecule tabs end to end in the real program
// under the test display: the desktop with the GTK window shell and the
// embedded front end, signed in at the test hub with a real Secret Service.
// The test acts as the user would, answering the real file dialogs: a diagram
// drawn from a shape and an icon, joined and saved into a project folder; a
// saved molecule drawing opened and its pictures exported.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "testing/gtk_dialogs.h"
#include "testing/temp_dir.h"
#include "../server_walk.h"

namespace zelqa::desktop {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kLinId = "8d2f6c1a-3b4e-4f5a-9c7d-1e2f3a4b5c6d";

// Answers the open file chooser of `action` on the window thread: the first
// look points it at `path`, a later one accepts it once it names `path`.
// True once accepted.
bool answer_chooser(Desktop& desktop, GtkFileChooserAction action, const fs::path& path, bool& pointed) {
  std::promise<bool> done;
  auto result = done.get_future();
  desktop.shell().post_to_main([&] {
    const auto choosers = testing::open_file_choosers(action);
    if (choosers.empty()) {
      done.set_value(false);
      return;
    }
    auto* chooser = GTK_FILE_CHOOSER(choosers.front());
    if (!pointed) {
      pointed = true;
      if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
        gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
        gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
      } else if (action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER) {
        gtk_file_chooser_set_current_folder(chooser, path.c_str());
      } else {
        gtk_file_chooser_set_filename(chooser, path.c_str());
      }
      done.set_value(false);
      return;
    }
    gchar* named = action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? gtk_file_chooser_get_current_folder(chooser)
                                                                   : gtk_file_chooser_get_filename(chooser);
    const bool ready = named != nullptr && path == named;
    g_free(named);
    if (ready) gtk_dialog_response(GTK_DIALOG(choosers.front()), GTK_RESPONSE_ACCEPT);
    done.set_value(ready);
  });
  return result.get();
}

// A hook that answers the chooser of `action` with `path` while the walk is
// in `phase`, then moves the walk on to `next`.
struct DialogStep {
  std::string phase;
  GtkFileChooserAction action;
  fs::path path;
  std::string next;
  bool pointed = false;
};

PhaseHook answer_dialogs(SignedInDesktop& signed_in, std::vector<DialogStep>& steps) {
  return [&signed_in, &steps](const std::string& phase) -> std::optional<std::string> {
    for (auto& step : steps) {
      if (step.phase != phase) continue;
      if (!answer_chooser(*signed_in.desktop, step.action, step.path, step.pointed)) return std::nullopt;
      return resume_script(step.phase, step.next);
    }
    return std::nullopt;
  };
}

// The walk's start: the page's helpers and the drawing view opened on `tab`.
std::string open_view(const std::string& tab) {
  return walk_prelude(json::object()) +
         "  const seen = {phase: e2e.phase};"
         "  const message = (id) => { const n = q('[data-testid=' + id + ']'); return n ? {text: n.textContent,"
         "    ok: n.classList.contains('notice-success'), bad: n.classList.contains('notice-error')} : undefined; };"
         "  const key = (element, shift) => element.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', shiftKey: shift, bubbles: true}));"
         "  switch (e2e.phase) {"
         "    case 'open': {"
         "      const nav = q('button[data-pane=figures]');"
         "      if (nav) { nav.click(); e2e.phase = 'tab'; }"
         "      break;"
         "    }"
         "    case 'tab': {"
         "      const tabs = all('.figures-pane > .tabs [role=tab]');"
         "      if (tabs.length !== 4) break;"
         "      tabs[" + std::string(tab == "molecule" ? "1" : "0") + "].click();"
         "      if (q('[data-testid=" + tab + "-tab]')) e2e.phase = 'start';"
         "      break;"
         "    }";
}

// The file dialogs keep their settings in memory, not in a dconf service
// that the test's private session bus does not have; and that bus may drop
// them, which GIO would otherwise answer by ending the whole test process.
class DialogSafeBus {
 public:
  DialogSafeBus() {
    os::set_env("GSETTINGS_BACKEND", "memory");
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus_ != nullptr) g_dbus_connection_set_exit_on_close(bus_, FALSE);
  }
  ~DialogSafeBus() {
    if (bus_ != nullptr) g_object_unref(bus_);
  }
  DialogSafeBus(const DialogSafeBus&) = delete;
  DialogSafeBus& operator=(const DialogSafeBus&) = delete;

 private:
  GDBusConnection* bus_ = nullptr;
};

fs::path only_folder_in(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path());
  return found.size() == 1 ? found.front() : fs::path();
}

bool png_of_size(const std::string& bytes, unsigned width, unsigned height) {
  if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return false;
  const auto number = [&](std::size_t at) {
    return (unsigned(static_cast<unsigned char>(bytes[at])) << 24) | (unsigned(static_cast<unsigned char>(bytes[at + 1])) << 16) |
           (unsigned(static_cast<unsigned char>(bytes[at + 2])) << 8) | unsigned(static_cast<unsigned char>(bytes[at + 3]));
  };
  return (width == 0 || number(16) == width) && (height == 0 || number(20) == height);
}

// A rectangle and an icon from the catalogue, selected by keyboard, joined by
// a connector and saved into the project folder the user picks: the folder
// holds the drawing, its SVG and its PNG, each as the page made them.
TEST(FiguresDrawingGui, DiagramSavedIntoAProject) {
  testing::TempDir dir;
  const fs::path project = dir / "project";
  fs::create_directories(project);
  SignedInDesktop signed_in;
  ASSERT_NO_FATAL_FAILURE(sign_in_lin(dir, kLinId, signed_in));
  const DialogSafeBus bus;
  const std::string script =
      "(() => {" + open_view("diagram") +
      "    case 'start': {"
      "      all('.diagram-chip')[0].click();"
      "      e2e.phase = 'icon';"
      "      break;"
      "    }"
      "    case 'icon': {"
      "      if (all('.diagram-hit').length !== 1) break;"
      "      all('.diagram-icon')[0].click();"
      "      e2e.phase = 'select';"
      "      break;"
      "    }"
      "    case 'select': {"
      "      const hits = all('.diagram-hit');"
      "      seen.nodes = hits.length;"
      "      if (hits.length !== 2) break;"
      "      key(hits[0], false); key(hits[1], true);"
      "      e2e.phase = 'connect';"
      "      break;"
      "    }"
      "    case 'connect': {"
      "      const connect = q('[data-testid=diagram-connect]');"
      "      if (!connect || connect.disabled) break;"
      "      connect.click();"
      "      e2e.phase = 'shot-diagram';"
      "      break;"
      "    }"
      "    case 'diagram-seen': {"
      "      q('[data-testid=diagram-save]').click();"
      "      e2e.phase = 'pick-project';"
      "      break;"
      "    }"
      "    case 'saving': {"
      "      const m = message('diagram-file-message');"
      "      if (!m) break;"
      "      seen.saved = m.text;"
      "      if (m.bad) seen.failed = true; else if (m.ok) e2e.phase = 'done';"
      "      break;"
      "    }"
      "  }"
      "  seen.phase = e2e.phase;"
      "  report(seen);"
      "})();";
  std::vector<DialogStep> steps{{"pick-project", GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, project, "saving"}};
  Walked walked;
  ASSERT_NO_FATAL_FAILURE(walk_page(signed_in,
                                    {.script = script, .shots = "figures_", .hook = answer_dialogs(signed_in, steps)},
                                    walked));
  ASSERT_TRUE(walked.finished) << walked.seen.dump(2);
  EXPECT_EQ(walked.exit_code, 0);

  const fs::path saved = only_folder_in(project);
  ASSERT_FALSE(saved.empty()) << "no single new folder in the project";
  EXPECT_TRUE(std::regex_match(saved.filename().string(),
                               std::regex("Zelqa-绘图-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << saved;
  EXPECT_NE(walked.seen.value("saved", "").find(saved.string()), std::string::npos) << walked.seen.dump(2);
  const json document = json::parse(testing::read_text(saved / "drawing.zelqa.json"), nullptr, false);
  ASSERT_TRUE(document.is_object());
  EXPECT_EQ(document["format"], "zelqa-drawing");
  EXPECT_EQ(document["version"], 2);
  ASSERT_EQ(document["diagram"]["nodes"].size(), 2u);
  ASSERT_EQ(document["diagram"]["edges"].size(), 1u);
  EXPECT_EQ(document["diagram"]["nodes"][1]["asset"], "cell");
  EXPECT_EQ(document["diagram"]["edges"][0]["from"], document["diagram"]["nodes"][0]["id"]);
  EXPECT_EQ(document["diagram"]["edges"][0]["to"], document["diagram"]["nodes"][1]["id"]);
  const std::string svg = testing::read_text(saved / "drawing.svg");
  EXPECT_NE(svg.find("<svg"), std::string::npos);
  EXPECT_NE(svg.find("marker-end"), std::string::npos) << "the connector's arrow is missing";
  EXPECT_EQ(svg.find("<script"), std::string::npos);
  EXPECT_TRUE(png_of_size(testing::read_text(saved / "drawing.png"), 0, 0));
}

constexpr const char* kProtein =
    "ATOM      1  N   ASP A   1      11.104   6.134  -6.504  1.00  0.00           N\n"
    "ATOM      2  CA  ASP A   1      11.639   6.071  -5.147  1.00  0.00           C\n"
    "ATOM      3  C   ASP A   1      10.670   5.465  -4.131  1.00  0.00           C\n"
    "ATOM      4  O   ASP A   1       9.484   5.813  -4.092  1.00  0.00           O\n"
    "ATOM      5  N   LYS A   2      11.166   4.572  -3.279  1.00  0.00           N\n"
    "ATOM      6  CA  LYS A   2      10.361   3.925  -2.252  1.00  0.00           C\n"
    "ATOM      7  C   LYS A   2      10.972   4.109  -0.865  1.00  0.00           C\n"
    "ATOM      8  O   LYS A   2      12.193   4.096  -0.703  1.00  0.00           O\n"
    "END\n";
constexpr const char* kLigand =
    "water\n  zelqa\n\n  2  1  0  0  0  0  0  0  0  0999 V2000\n"
    "    8.0000    5.0000   -3.0000 O   0  0  0  0  0  0  0  0  0  0  0  0\n"
    "    8.0000    5.9600   -3.0000 H   0  0  0  0  0  0  0  0  0  0  0  0\n"
    "  1  2  1  0\nM  END\n$$$$\n";

// A saved molecule drawing with an interaction result opens with its table;
// its 2-D picture is exported as SVG and PNG, and its 3-D view at 2,400 by
// 1,800 pixels where the display gives the web view WebGL, each through the
// save dialog.
TEST(FiguresDrawingGui, MoleculeOpenedAndExported) {
  testing::TempDir dir;
  fs::create_directories(dir / "saved");
  const fs::path saved = dir / "saved" / "structure.zelqa.json";
  const json result = {
      {"format", "zelqa-interactions"}, {"version", 1}, {"engine", "ProLIF"}, {"engineVersion", "2.1.0"},
      {"note", "按输入结构、质子化状态与 ProLIF 几何规则识别；不代表结合亲和力或实验验证。"},
      {"poses",
       {{{"index", 0},
         {"name", "water"},
         {"ligandSvg",
          "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"420\" height=\"300\" onload=\"window.__pwned=1\">"
          "<script>window.__pwned=2</script><path d=\"M100 150L200 150\" stroke=\"#f00\"/></svg>"},
         {"rows", {{{"ligand", "UNL1"}, {"residue", "ASP1.A"}, {"type", "HBAcceptor"}, {"distance", 2.91}, {"atoms", json::object()}}}}}}}};
  const json document = {{"format", "zelqa-molecule"},
                         {"version", 1},
                         {"annotations", json::array()},
                         {"protein", {{"name", "receptor.pdb"}, {"format", "pdb"}, {"text", kProtein}}},
                         {"ligand", {{"name", "water.sdf"}, {"format", "sdf"}, {"text", kLigand}}},
                         {"options", {{"style", "stick"}, {"color", "#328b83"}, {"radius", 5}, {"labels", true}, {"surface", false}}},
                         {"pose", 0},
                         {"compare", -1},
                         {"site", ""},
                         {"view", nullptr},
                         {"result", result}};
  std::ofstream(saved) << document.dump();
  const fs::path picture3d = dir / "out" / "view.png";
  const fs::path picture2d = dir / "out" / "interactions.svg";
  const fs::path picture2dPng = dir / "out" / "interactions.png";
  fs::create_directories(picture3d.parent_path());

  SignedInDesktop signed_in;
  ASSERT_NO_FATAL_FAILURE(sign_in_lin(dir, kLinId, signed_in));
  const DialogSafeBus bus;
  const std::string script =
      "(() => {" + open_view("molecule") +
      "    case 'start': {"
      "      q('[data-testid=molecule-open]').click();"
      "      e2e.phase = 'pick-file';"
      "      break;"
      "    }"
      "    case 'opening': {"
      "      const table = q('[data-testid=molecule-table]');"
      "      const m = message('molecule-file-message');"
      "      if (m && m.bad) { seen.error = m.text; seen.failed = true; break; }"
      "      if (!table) break;"
      "      seen.table = table.textContent;"
      "      seen.pwned = !!window.__pwned;"
      "      seen.viewer = !q('.molecule-stage .notice-warning');"
      "      e2e.phase = 'shot-molecule';"
      "      break;"
      "    }"
      "    case 'molecule-seen': {"
      "      q('[data-testid=molecule-export-2d-svg]').click();"
      "      e2e.phase = 'save-2d-svg';"
      "      break;"
      "    }"
      "    case 'exporting-2d-svg': {"
      "      const m = message('molecule-file-message');"
      "      if (!m) break;"
      "      seen.exported2dSvg = m.text;"
      "      if (m.bad) { seen.failed = true; break; }"
      "      if (!m.ok) break;"
      "      q('[data-testid=molecule-export-2d-png]').click();"
      "      e2e.phase = 'save-2d-png';"
      "      break;"
      "    }"
      "    case 'exporting-2d-png': {"
      "      const m = message('molecule-file-message');"
      "      if (!m || m.text === seen.exported2dSvg) break;"
      "      seen.exported2dPng = m.text;"
      "      if (m.bad) { seen.failed = true; break; }"
      "      if (!m.ok) break;"
      "      const button = q('[data-testid=molecule-export-3d]');"
      "      seen.export3dOffered = !button.disabled;"
      "      if (!seen.viewer) { e2e.phase = 'done'; break; }"
      "      button.click();"
      "      e2e.phase = 'save-3d';"
      "      break;"
      "    }"
      "    case 'exporting-3d': {"
      "      const m = message('molecule-file-message');"
      "      if (!m || m.text === seen.exported2dPng) break;"
      "      seen.exported3d = m.text;"
      "      if (m.bad) seen.failed = true; else if (m.ok) e2e.phase = 'done';"
      "      break;"
      "    }"
      "    case 'save-3d': case 'save-2d-svg': case 'save-2d-png': {"
      "      const m = message('molecule-file-message');"
      "      if (m && m.bad) { seen.error = m.text; seen.failed = true; }"
      "      break;"
      "    }"
      "  }"
      "  seen.phase = e2e.phase;"
      "  report(seen);"
      "})();";
  std::vector<DialogStep> steps{{"pick-file", GTK_FILE_CHOOSER_ACTION_OPEN, saved, "opening"},
                                {"save-2d-svg", GTK_FILE_CHOOSER_ACTION_SAVE, picture2d, "exporting-2d-svg"},
                                {"save-2d-png", GTK_FILE_CHOOSER_ACTION_SAVE, picture2dPng, "exporting-2d-png"},
                                {"save-3d", GTK_FILE_CHOOSER_ACTION_SAVE, picture3d, "exporting-3d"}};
  Walked walked;
  ASSERT_NO_FATAL_FAILURE(walk_page(signed_in,
                                    {.script = script, .shots = "figures_", .hook = answer_dialogs(signed_in, steps)},
                                    walked));
  ASSERT_TRUE(walked.finished) << walked.seen.dump(2);
  EXPECT_EQ(walked.exit_code, 0);
  EXPECT_NE(walked.seen.value("table", "").find("ASP1.A"), std::string::npos);
  EXPECT_FALSE(walked.seen.value("pwned", true));
  // The 2-D picture as PNG, at the picture's own size (one pose, one residue).
  EXPECT_TRUE(png_of_size(testing::read_text(picture2dPng), 1040, 440));
  // The 3-D view needs WebGL, which a display without a GPU may not give the
  // web view: there the export is not offered; where it is, the picture is
  // 2,400 by 1,800.
  if (walked.seen.value("viewer", false)) {
    EXPECT_TRUE(png_of_size(testing::read_text(picture3d), 2400, 1800)) << "the 3-D export is not a 2400 x 1800 PNG";
  } else {
    EXPECT_FALSE(walked.seen.value("export3dOffered", true));
    std::cerr << "no 3-D view on this display: the 3-D export was not offered and not tried\n";
  }
  const std::string svg = testing::read_text(picture2d);
  EXPECT_NE(svg.find("ASP1.A"), std::string::npos);
  EXPECT_EQ(svg.find("script"), std::string::npos);
  EXPECT_EQ(svg.find("onload"), std::string::npos);
}

}  // namespace
}  // namespace zelqa::desktop

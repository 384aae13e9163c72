// The education view end to end in the real program under the test display,
// signed in at the test hub with a real Secret Service: the service script
// beside the program is started as the workspace shows, its page is framed
// with its sandbox and the interface language, and a job of it is deleted
// through the program after the user confirms the question.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>

#include "testing/temp_dir.h"
#include "../server_walk.h"

namespace zelqa::desktop {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kLinId = "3a6f1d2c-7b8e-4c9d-8e1f-2a3b4c5d6e7f";
constexpr const char* kJobId = "job_7f3a";

// Answers the visible question titled `title` with OK, on the window thread.
// True once answered.
bool confirm_question(Desktop& desktop, const std::string& title) {
  std::promise<bool> done;
  auto answered = done.get_future();
  desktop.shell().post_to_main([&] {
    bool found = false;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item != nullptr && !found; item = item->next) {
      auto* widget = GTK_WIDGET(item->data);
      if (!GTK_IS_MESSAGE_DIALOG(widget) || !gtk_widget_get_visible(widget)) continue;
      const gchar* shown = gtk_window_get_title(GTK_WINDOW(widget));
      if (shown == nullptr || title != shown) continue;
      found = true;
      gtk_dialog_response(GTK_DIALOG(widget), GTK_RESPONSE_OK);
    }
    g_list_free(toplevels);
    done.set_value(found);
  });
  return answered.get();
}

TEST(EducationPaneGui, FrameLoadedAndJobDeleted) {
  testing::TempDir dir;
  SignedInDesktop signed_in;
  ASSERT_NO_FATAL_FAILURE(sign_in_lin(dir, kLinId, signed_in));
  // One presentation job in the service's state folder, as it keeps them.
  const fs::path jobs = signed_in.profile / "education" / "ppt";
  fs::create_directories(jobs / kJobId);
  std::ofstream(jobs / (std::string(kJobId) + ".json"))
      << json({{"id", kJobId}, {"kind", "ppt"}, {"title", "组会报告"}, {"createdAt", "2026-12-01T08:00:00Z"}}).dump();
  std::ofstream(jobs / kJobId / "slides.pptx") << "slides";

  const std::string path = std::string("/api/review/ppt/jobs/") + kJobId;
  const std::string script =
      "(() => {" + walk_prelude(json::object()) +
      "  const seen = {phase: e2e.phase};"
      "  switch (e2e.phase) {"
      "    case 'open': {"
      "      const nav = q('button[data-pane=education]');"
      "      if (nav) { nav.click(); e2e.phase = 'frame'; }"
      "      break;"
      "    }"
      "    case 'frame': {"
      "      const error = q('[data-testid=education-error]');"
      "      if (error) { seen.error = error.textContent; seen.failed = true; break; }"
      "      const frame = q('[data-testid=education-frame]');"
      "      if (!frame) break;"
      "      seen.src = frame.getAttribute('src');"
      "      seen.sandbox = frame.getAttribute('sandbox');"
      "      e2e.phase = 'shot-education';"
      "      break;"
      "    }"
      "    case 'education-seen': {"
      "      window.zelqa.invoke('education_delete', {path: '" + path + "'}).then("
      "        (value) => { e2e.deleted = {value}; }, (error) => { e2e.deleted = {error: String(error)}; });"
      "      e2e.phase = 'confirm';"
      "      break;"
      "    }"
      "    case 'deleting': {"
      "      if (!e2e.deleted) break;"
      "      seen.deleted = e2e.deleted;"
      "      e2e.phase = 'done';"
      "      break;"
      "    }"
      "  }"
      "  seen.phase = e2e.phase;"
      "  report(seen);"
      "})();";
  const auto hook = [&signed_in](const std::string& phase) -> std::optional<std::string> {
    if (phase != "confirm" || !confirm_question(*signed_in.desktop, "确认删除")) return std::nullopt;
    return resume_script("confirm", "deleting");
  };
  Walked walked;
  ASSERT_NO_FATAL_FAILURE(walk_page(signed_in, {.script = script, .shots = "education_", .hook = hook}, walked));
  ASSERT_TRUE(walked.finished) << walked.seen.dump(2);
  EXPECT_EQ(walked.exit_code, 0);

  EXPECT_EQ(walked.seen.value("sandbox", ""), "allow-scripts allow-same-origin allow-downloads allow-modals");
  EXPECT_TRUE(std::regex_match(walked.seen.value("src", ""),
                               std::regex(R"(http://127\.0\.0\.1:[0-9]+/\?access=[0-9a-f]{64}&language=(zh|en))")))
      << walked.seen.dump(2);
  EXPECT_EQ(walked.seen["deleted"], json({{"value", {{"deleted", true}, {"id", kJobId}}}})) << walked.seen.dump(2);
  EXPECT_FALSE(fs::exists(jobs / kJobId));
  EXPECT_FALSE(fs::exists(jobs / (std::string(kJobId) + ".json")));
}

}  // namespace
}  // namespace zelqa::desktop

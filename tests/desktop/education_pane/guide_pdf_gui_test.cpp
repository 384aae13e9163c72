// The beginner guide's "下载 PDF" end to end in the real program under the
// test display: the guide opened from the window's header, the link clicked,
// the real save dialog answered as the user would, and the note shown once
// the guide the program carries lies at the chosen path.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "os/environment.h"
#include "research/beginner_guide.h"
#include "testing/files.h"
#include "testing/gtk_dialogs.h"
#include "testing/temp_dir.h"
#include "../server_walk.h"

namespace zelqa::desktop {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kLinId = "5c1e9a7b-2d4f-4a6e-8b3c-7f1d2e3a4b5c";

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

// Answers the open save dialog on the window thread: the first look points
// it at `path`, a later one accepts it once it names `path`. True once
// accepted.
bool answer_save(Desktop& desktop, const fs::path& path, bool& pointed) {
  std::promise<bool> done;
  auto result = done.get_future();
  desktop.shell().post_to_main([&] {
    const auto choosers = testing::open_file_choosers(GTK_FILE_CHOOSER_ACTION_SAVE);
    if (choosers.empty()) {
      done.set_value(false);
      return;
    }
    auto* chooser = GTK_FILE_CHOOSER(choosers.front());
    if (!pointed) {
      pointed = true;
      gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
      gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
      done.set_value(false);
      return;
    }
    gchar* named = gtk_file_chooser_get_filename(chooser);
    const bool ready = named != nullptr && path == named;
    g_free(named);
    if (ready) gtk_dialog_response(GTK_DIALOG(choosers.front()), GTK_RESPONSE_ACCEPT);
    done.set_value(ready);
  });
  return result.get();
}

// The link shows "保存中…" while the dialog is open; once a path is chosen the
// file holds exactly the built guide and the note says so.
TEST(GuidePdfGui, SavedWhereTheUserChose) {
  testing::TempDir dir;
  // A new name: over an existing file the save dialog first asks whether to
  // replace it, a second question this walk does not answer, and the command
  // rightly waits for it.
  const fs::path target = dir / "saved" / "guide.pdf";
  fs::create_directories(target.parent_path());
  SignedInDesktop signed_in;
  ASSERT_NO_FATAL_FAILURE(sign_in_lin(dir, kLinId, signed_in));
  const DialogSafeBus bus;

  const std::string script =
      "(() => {" + walk_prelude(json::object()) +
      "  const seen = {phase: e2e.phase};"
      "  const link = () => q('[data-testid=guide-pdf]');"
      "  switch (e2e.phase) {"
      "    case 'open': {"
      "      const open = q('[data-testid=guide-open]');"
      "      if (open) { open.click(); e2e.phase = 'link'; }"
      "      break;"
      "    }"
      "    case 'link': {"
      "      if (!link()) break;"
      "      seen.idle = link().textContent;"
      "      link().click();"
      "      e2e.phase = 'save';"
      "      break;"
      "    }"
      "    case 'save': {"
      "      if (link()) seen.busy = link().textContent;"
      "      break;"
      "    }"
      "    case 'saved': {"
      "      const note = q('[data-testid=guide-pdf-note]');"
      "      if (!note) break;"
      "      seen.note = note.textContent;"
      "      seen.role = note.getAttribute('role');"
      "      seen.after = link().textContent;"
      "      e2e.phase = 'shot-guide-pdf';"
      "      break;"
      "    }"
      "    case 'guide-pdf-seen': e2e.phase = 'done'; break;"
      "  }"
      "  seen.phase = e2e.phase;"
      "  report(seen);"
      "})();";
  bool pointed = false;
  const auto hook = [&](const std::string& phase) -> std::optional<std::string> {
    if (phase != "save" || !answer_save(*signed_in.desktop, target, pointed)) return std::nullopt;
    return resume_script("save", "saved");
  };
  Walked walked;
  ASSERT_NO_FATAL_FAILURE(walk_page(signed_in, {.script = script, .shots = "education_", .hook = hook}, walked));
  ASSERT_TRUE(walked.finished) << walked.seen.dump(2);
  EXPECT_EQ(walked.exit_code, 0);

  // The page speaks one language throughout; either is the program's own.
  const bool chinese = walked.seen.value("idle", "") == "下载 PDF";
  if (!chinese) {
    EXPECT_EQ(walked.seen.value("idle", ""), "Download PDF") << walked.seen.dump(2);
  }
  EXPECT_EQ(walked.seen.value("busy", ""), chinese ? "保存中…" : "Saving…") << walked.seen.dump(2);
  EXPECT_EQ(walked.seen.value("note", ""), chinese ? "PDF 已保存" : "PDF saved") << walked.seen.dump(2);
  EXPECT_EQ(walked.seen.value("role", ""), "status") << walked.seen.dump(2);
  EXPECT_EQ(walked.seen.value("after", ""), walked.seen.value("idle", "")) << walked.seen.dump(2);
  ASSERT_TRUE(fs::is_regular_file(target));
  EXPECT_TRUE(testing::read_text(target) == research::beginner_guide_pdf()) << "the saved file is not the built guide";
}

}  // namespace
}  // namespace zelqa::desktop

/*
 * Tests the built guide PDF, the function that writes it to a chosen path, and the research
 * commands dispatched over a headless window shell. The plain tests call the functions directly.
 * The fixture tests share one command table and one shell: a command runs on its own thread, the
 * test waits until its dialog is shown, answers it on the window thread, and only then waits for
 * the command's answer.
 */
#include "research/beginner_guide.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "app/main_window.h"
#include "command/command_test_support.h"
#include "research/education_service.h"
#include "research/proposal_command.h"
#include "research/research_dialogs.h"
#include "shell/shell_harness.h"
#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace zelqa::research {
namespace {

using nlohmann::json;
using zelqa::testing::FailsWith;
using zelqa::testing::HoldsValue;
using zelqa::testing::Succeeds;
namespace fs = std::filesystem;

// The guide is the PDF made at build time from its Markdown text.
TEST(BeginnerGuide, IsTheBuiltPdf) {
  const std::string_view pdf = beginner_guide_pdf();
  EXPECT_TRUE(pdf.starts_with("%PDF-1.7"));
  // The marker is 5 bytes, so a window of 8 leaves room for up to 3 bytes, such as a line end,
  // after it.
  EXPECT_NE(pdf.substr(pdf.size() - 8).find("%%EOF"), std::string_view::npos);
  EXPECT_GT(pdf.size(), 10'000u);
}

// What a chosen location must be; nothing is written unless all of it holds,
// and a file of that name is replaced by the guide exactly.
TEST(BeginnerGuide, SaveChecksTheLocationThenWritesTheGuide) {
  zelqa::testing::TempDir temp;
  fs::create_directories(temp / "已有文件夹");
  // The extension is matched in any letter case, so "Guide.PDF" saves, and only the last one
  // counts, so "guide.pdf.txt" is refused. Both relative rows fail, but with different texts:
  // "guide.pdf" has no folder part, "docs/guide.pdf" has one that is not absolute.
  struct Case {
    fs::path path;
    const char* text;  // nullptr: saved
  } const cases[] = {
      {temp / "guide.pdf", nullptr},
      {temp / "已有文件夹" / "Guide.PDF", nullptr},
      {temp / "guide", "请选择 .pdf 文件名"},
      {temp / "guide.txt", "请选择 .pdf 文件名"},
      {temp / "guide.pdf.txt", "请选择 .pdf 文件名"},
      {"guide.pdf", "保存位置无效"},
      {"docs/guide.pdf", "请选择完整的本机文件或文件夹路径"},
      {temp / "missing" / "guide.pdf", "所选路径不存在或无法访问"},
      {temp / "已有文件夹" / "sub.pdf", nullptr},
  };
  // A folder whose name passes the extension check, so the save of it below fails at the write and
  // not at the name.
  fs::create_directories(temp / "已有文件夹" / "folder.pdf");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    if (c.text == nullptr) {
      EXPECT_THAT(save_beginner_guide_run(c.path), HoldsValue(c.path.string()));
      EXPECT_EQ(zelqa::testing::read_text(c.path), beginner_guide_pdf());
    } else {
      EXPECT_THAT(save_beginner_guide_run(c.path), FailsWith(::testing::Eq(c.text)));
      // For the two relative rows this looks in the working directory of the test, which must hold
      // no such file beforehand.
      EXPECT_FALSE(fs::exists(c.path));
    }
  }
  // If the guide is shorter than these 3,000,000 bytes, a write that did not cut the old file
  // would leave a tail of 'o' and fail the comparison.
  zelqa::testing::write_text(temp / "old.pdf", std::string(3'000'000, 'o'));
  EXPECT_THAT(save_beginner_guide_run(temp / "old.pdf"), Succeeds());
  EXPECT_EQ(zelqa::testing::read_text(temp / "old.pdf"), beginner_guide_pdf());
  EXPECT_THAT(save_beginner_guide_run(temp / "已有文件夹" / "folder.pdf"),
              FailsWith(::testing::Eq(std::string(kGuideWriteText))));
  // A FIFO at the chosen name is refused at once instead of waiting for a reader.
  ASSERT_EQ(::mkfifo((temp / "pipe.pdf").c_str(), 0600), 0);
  EXPECT_THAT(save_beginner_guide_run(temp / "pipe.pdf"), FailsWith(::testing::Eq(std::string(kGuideWriteText))));
}

// The commands over a headless window shell, as the desktop wires them.
class ResearchCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shell_ = std::make_unique<zelqa::testing::ShellHarness>(zelqa::testing::headless_backend(backend_),
                                                            [](shell::WindowShell&) {});
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // shell that did not start.
    ASSERT_EQ(shell_->error(), "");
    ASSERT_THAT(shell_->on_main([&] { return shell_->shell().create_window({"main", "Zelqa", {1240, 720}, {}}); }),
                Succeeds());
    const WindowShellOf window_shell = [this] { return &shell_->shell(); };
    // Turns the list from the dialog into at most one path: an empty list is a cancel and becomes
    // nullopt, otherwise the first path is taken.
    register_beginner_guide_command(
        table_, [window_shell](shell::FileDialogOptions options)
                    -> base::Result<std::optional<fs::path>> {
          TRY_ASSIGN(auto chosen, choose_paths(window_shell, std::move(options)));
          if (chosen.empty()) return std::nullopt;
          return chosen.front();
        });
    auto proposal = std::make_shared<ProposalServices>();
    proposal->root = temp_.path();
    proposal->signed_in_user = [] { return base::Result<std::string>("u"); };
    proposal->choose_files = [window_shell](shell::FileDialogOptions options) {
      return choose_paths(window_shell, std::move(options));
    };
    register_proposal_commands(table_, proposal);
    // The bridge fails with a text of its own, so a start that got as far as asking for it would
    // show in the answer. The confirmation always agrees, so a refused delete cannot come from the
    // user declining.
    register_education_commands(table_, {.service = &education_,
                                         .root = temp_.path(),
                                         .bridge = [] { return base::Result<EducationBridge>(base::fail("不应启动")); },
                                         .confirm_delete = [] { return true; }});
  }
  void TearDown() override {
    // Destroying a thread that is still joinable ends the process, and these threads use the table
    // and the answers, so they must finish before the members go.
    for (auto& call : calls_) call.join();
  }
  // Dispatches on a thread of its own, as the blocking pool would: the body
  // waits for the dialog's answer.
  void call(std::string view, std::string name, json args, std::string tag = {}) {
    // The arguments are moved into the closure because the thread outlives this call; mutable lets
    // the body move them on into the CommandCall.
    calls_.emplace_back([this, view = std::move(view), name = std::move(name), args = std::move(args),
                         tag = std::move(tag)]() mutable {
      table_.dispatch(command::CommandCall{std::move(view), std::move(name), std::move(args), answers_.responder(tag)},
                      command::testing::inline_runner());
    });
  }
  // Called on the window thread (inside `wait_until`) or through `on_main`.
  std::size_t dialogs_on_main() { return backend_->file_dialogs_shown().size(); }
  // For use from the test thread, which must not read the backend's list directly.
  std::size_t dialogs_shown() {
    return shell_->on_main([&] { return dialogs_on_main(); });
  }

  zelqa::testing::TempDir temp_;
  EducationService education_{EducationSetup{}};
  // Null until SetUp passes it to headless_backend. The fixture does not own it, and the tests use
  // it on the window thread.
  shell::HeadlessBackend* backend_ = nullptr;
  std::unique_ptr<zelqa::testing::ShellHarness> shell_;
  command::CommandTable table_;
  command::testing::Answers answers_;
  std::vector<std::thread> calls_;
};

// Saved through the save dialog: the proposed name and filter, null on a
// cancel with nothing written, the path on a choice.
TEST_F(ResearchCommandsTest, GuideSavedThroughTheDialog) {
  call("ui", "save_beginner_guide", json::object(), "cancelled");
  ASSERT_TRUE(shell_->wait_until([&] { return dialogs_on_main() == 1; }));
  // The lambda returns by value, so the test thread checks a copy of the options and not the
  // backend's own list.
  const auto options = shell_->on_main([&] { return backend_->file_dialogs_shown().front(); });
  EXPECT_EQ(options.kind, shell::FileDialogKind::SaveFile);
  EXPECT_EQ(options.default_name, "Zelqa 1.0.0 图文新手指南.pdf");
  ASSERT_EQ(options.filters.size(), 1u);
  EXPECT_EQ(options.filters[0].name, "PDF");
  EXPECT_EQ(options.filters[0].extensions, std::vector<std::string>{"pdf"});
  EXPECT_TRUE(options.title.empty());
  EXPECT_FALSE(options.starting_dir);
  shell_->on_main([&] { return backend_->answer_file_dialog(std::nullopt); });
  // Waiting here before the second call fixes the order of the answers: all[0] is the cancel and
  // all[1] the choice.
  ASSERT_TRUE(answers_.wait_for(1));

  call("ui", "save_beginner_guide", json::object(), "chosen");
  // Answered dialogs stay in the list, so the second one brings the count to 2 and not back to 1.
  ASSERT_TRUE(shell_->wait_until([&] { return dialogs_on_main() == 2; }));
  const fs::path target = temp_ / "新手指南.pdf";
  shell_->on_main([&] { return backend_->answer_file_dialog(std::vector<fs::path>{target}); });
  ASSERT_TRUE(answers_.wait_for(2));
  const auto all = answers_.all();
  EXPECT_THAT(all[0].second, HoldsValue(nlohmann::ordered_json(nullptr)));
  EXPECT_THAT(all[1].second, HoldsValue(nlohmann::ordered_json(target.string())));
  EXPECT_EQ(zelqa::testing::read_text(target), beginner_guide_pdf());
}

// Calls from another view than "ui" are refused with each command's text,
// before any dialog or service start.
TEST_F(ResearchCommandsTest, OtherViewsAreRefused) {
  call("dsh", "save_beginner_guide", json::object(), "guide");
  call("dsh", "proposal", {{"action", "load"}, {"body", {{"project", temp_.path().string()}}}}, "proposal");
  call("dsh", "proposal_files", json::object(), "files");
  call("dsh", "education_start", json::object(), "start");
  // This path has the form a delete accepts, so the view is what gets the call refused.
  call("dsh", "education_delete", {{"path", "/api/review/ppt/jobs/a"}}, "delete");
  ASSERT_TRUE(answers_.wait_for(5));
  for (const auto& [tag, answer] : answers_.all()) {
    SCOPED_TRACE(tag);
    // The five calls run at once and may answer in any order, so the expected text is looked up by
    // tag and not by position.
    const std::map<std::string, std::string> texts = {
        {"guide", "请在新手指南界面保存 PDF"}, {"proposal", "请在项目书界面操作"},
        {"files", "请在项目书界面选择附件"},   {"start", std::string(kEducationViewText)},
        {"delete", std::string(kEducationViewText)}};
    EXPECT_THAT(answer, FailsWith(::testing::Eq(texts.at(tag))));
  }
  // Checked after all five answers are in, when no call can still open a dialog.
  EXPECT_EQ(dialogs_shown(), 0u);
  EXPECT_FALSE(fs::exists(temp_ / "proposal-drafts"));
}

// The material dialog of `proposal_files` answers the chosen paths.
TEST_F(ResearchCommandsTest, MaterialsChosenThroughTheDialog) {
  call("ui", "proposal_files", json::object());
  ASSERT_TRUE(shell_->wait_until([&] { return dialogs_on_main() == 1; }));
  shell_->on_main([&] {
    return backend_->answer_file_dialog(std::vector<fs::path>{"/data/通知.pdf", "/data/b.csv"});
  });
  ASSERT_TRUE(answers_.wait_for(1));
  // Two plain strings in braces make a JSON array; nlohmann builds an object only when each
  // element is itself a pair that starts with a string. The comparison also fixes the order of the
  // paths.
  EXPECT_THAT(answers_.only(), HoldsValue(nlohmann::ordered_json({"/data/通知.pdf", "/data/b.csv"})));
}

}  // namespace
}  // namespace zelqa::research

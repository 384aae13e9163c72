#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

#include "base/json_strict.h"
#include "figures/stat_render.h"
#include "figures/stat_tasks.h"
#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/run_process.h"
#include "testing/temp_dir.h"

namespace zelqa::figures {
namespace {

using nlohmann::json;
using ::testing::Eq;
using ::testing::HasSubstr;
using zelqa::testing::HoldsValue;
using zelqa::testing::read_text;

constexpr std::string_view kPngSignature{"\x89PNG\r\n\x1a\n", 8};

std::filesystem::path stat_r_dir() {
  return std::filesystem::path(zelqa::testing::runtime_dir()) / "stat-r";
}

// The SVG without the names the SVG device numbers as it goes (glyphs, clip
// paths, surfaces), which say nothing about what is drawn.
std::string without_volatile_ids(const std::string& svg) {
  static const std::regex numbered("(glyph|clip|surface|image|pattern|mask)[-_]?[0-9]+(-[0-9]+)*");
  return std::regex_replace(svg, numbered, "$1#");
}

class NoDialogs final : public DrawingDialogs {
 public:
  std::optional<std::filesystem::path> choose_file(shell::FileDialogOptions) override {
    return std::nullopt;
  }
};

class OneChoice final : public DrawingDialogs {
 public:
  explicit OneChoice(std::filesystem::path path) : path_(std::move(path)) {}
  std::optional<std::filesystem::path> choose_file(shell::FileDialogOptions) override {
    return path_;
  }

 private:
  std::filesystem::path path_;
};

// The stat-r folder's Rscript on a reproduction script, with no more of this
// process's environment than a user's shell would lend it.
zelqa::testing::ProcessRun run_reproduce(const std::filesystem::path& folder) {
  zelqa::testing::ProcessOptions options;
  options.env = {{"R_LIBS", std::nullopt},
                 {"R_LIBS_USER", std::nullopt},
                 {"R_LIBS_SITE", std::nullopt},
                 {"R_HOME", std::nullopt},
                 {"HOME", folder.native()}};
  return zelqa::testing::run_process(
      {(stat_r_dir() / "bin/x64/Rscript").native(), "--vanilla", (folder / "reproduce.R").native()},
      options);
}

// A plot rendered by R and saved as a task: the folder's reproduce.R, run by
// the stat-r Rscript, draws the same plot again from the folder's own files
// (the same PNG, the same SVG up to the device's numbering), and "stat_open"
// reads the saved task back as it was sent.
TEST(StatTaskReproduce, RedrawsTheSavedPlot) {
  const std::string data =
      "group,value,patient\nctrl,1.2,p1\nctrl,2.5,p2\nctrl,1.9,p3\ntreated,3.1,p1\n"
      "treated,2.8,p2\ntreated,4.0,p3\n";
  const json options{{"points", true},
                     {"title", "Trial"},
                     {"groupOrder", json::array({"treated", "ctrl"})},
                     {"width", 5},
                     {"height", 4}};
  const json request{{"kind", "box"}, {"format", "csv"},    {"data", data}, {"x", 1},
                     {"y", 2},        {"options", options}, {"lang", "en"}};
  auto rendered = stat_render(request, stat_r_dir(), false);
  ASSERT_TRUE(rendered.has_value()) << rendered.error().message;

  const json document{{"format", "zelqa-stat-task"},
                      {"version", 1},
                      {"table",
                       {{"name", "trial.csv"},
                        {"columns", json::array({"group", "value", "patient"})},
                        {"format", "csv"},
                        {"data", data}}},
                      {"kind", "box"},
                      {"x", 0},
                      {"y", 1},
                      {"options", options},
                      {"lang", "en"},
                      {"result", *rendered}};
  const zelqa::testing::TempDir project;
  const auto saved = stat_task_save(stat_task_services(std::make_shared<NoDialogs>(), "2.0.1"),
                                    {{"project", project.path().native()}, {"task", document}});
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  const std::filesystem::path folder = (*saved)["path"].get<std::string>();

  const auto run = run_reproduce(folder);
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  const std::string png = read_text(folder / "preview.png");
  ASSERT_TRUE(png.starts_with(kPngSignature));
  EXPECT_TRUE(png == read_text(folder / "result.png"))
      << "the redrawn preview differs from the saved one";
  const std::string svg = read_text(folder / "plot.svg");
  ASSERT_THAT(svg, HasSubstr("<svg"));
  EXPECT_EQ(without_volatile_ids(svg), without_volatile_ids(read_text(folder / "result.svg")));
  EXPECT_TRUE(read_text(folder / "plot.pdf").starts_with("%PDF-"));
  EXPECT_TRUE(read_text(folder / "export.png").starts_with(kPngSignature));
  // The saved result stays as it was saved.
  EXPECT_EQ(read_text(folder / "result.svg"), (*rendered)["svg"].get<std::string>());

  OneChoice dialogs(folder / "task.zelqa-stat.json");
  EXPECT_THAT(stat_task_open(dialogs),
              HoldsValue(Eq(
                  json{{"path", (folder / "task.zelqa-stat.json").native()}, {"task", document}})));

  // A table edited so that R refuses it makes the script stop with its own
  // words and a failure status.
  std::filesystem::permissions(folder / "data.txt", std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::add);
  zelqa::testing::write_text(folder / "data.txt", "group,value\nctrl,high\n");
  const auto failed = run_reproduce(folder);
  EXPECT_NE(failed.exit_code, 0);
  EXPECT_THAT(failed.stderr_text, HasSubstr("Plot failed"));
}

}  // namespace
}  // namespace zelqa::figures

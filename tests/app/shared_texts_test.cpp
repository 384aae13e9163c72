#include "app/shared_texts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace zelqa::app {
namespace {

using ::testing::Eq;
using testing::FailsWith;
using testing::HoldsValue;

// A project's entry takes its stored title when that is a text, else the
// folder's name, and is written with its keys in byte order.
TEST(SharedTexts, WorkspaceEntryJson) {
  const nlohmann::json titles = {{"C:\\data\\rna", "RNA 项目"}, {"/home/ana/odd", 7}};
  struct Case {
    std::string path;
    std::string title;
  };
  const std::vector<Case> cases = {
      {"C:\\data\\rna", "RNA 项目"},
      {"/home/ana/odd", "odd"},           // a title that is no text is not used
      {"/home/ana/proj/", "proj"},        // trailing separator
      {"C:\\data\\chip-seq\\", "chip-seq"},
      {"/", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const nlohmann::json entry = workspace_entry_json(c.path, {"session-1", "session-2"}, titles);
    EXPECT_EQ(entry["title"], c.title);
    EXPECT_EQ(entry.dump(), nlohmann::json({{"path", c.path},
                                            {"sessionIds", {"session-1", "session-2"}},
                                            {"title", c.title},
                                            {"updatedAt", ""},
                                            {"workspaceId", c.path}})
                                .dump());
  }
  EXPECT_EQ(workspace_entry_json("/p", {}, nlohmann::json::array()).dump(),
            R"({"path":"/p","sessionIds":[],"title":"p","updatedAt":"","workspaceId":"/p"})");
}

// Two lines per id, each ended by a line feed, the second indented by two.
TEST(SharedTexts, DisabledPresetYaml) {
  EXPECT_EQ(disabled_preset_yaml({}), "");
  EXPECT_EQ(disabled_preset_yaml({"files", "web-search"}),
            "- id: files\n  disabled: true\n- id: web-search\n  disabled: true\n");
}

// A failed submission names the server and the task id as JSON; a success
// passes unchanged.
TEST(SharedTexts, SubmittedTaskNote) {
  const base::Result<int> failed = base::fail("connection reset");
  EXPECT_THAT(submitted_task_note(failed, "gpu-1", nlohmann::json("t-7")),
              FailsWith(Eq("提交到 gpu-1 的任务 \"t-7\" 未获确认，请在该服务器刷新核对，禁止自动重复提交：connection reset")));
  EXPECT_THAT(submitted_task_note(failed, "gpu-1", nlohmann::json(7)),
              FailsWith(Eq("提交到 gpu-1 的任务 7 未获确认，请在该服务器刷新核对，禁止自动重复提交：connection reset")));
  EXPECT_THAT(submitted_task_note(base::Result<int>(3), "gpu-1", nlohmann::json(7)), HoldsValue(Eq(3)));
}

// Any failed write reads as the one "file exists" text in the request's
// language; a success stays a success.
TEST(SharedTexts, FileExistsErrorAndFixedTexts) {
  const base::Result<void> failed = base::fail("File exists (os error 17)");
  EXPECT_THAT(file_exists_error(failed, false), FailsWith(Eq("文件已存在或无法保存，请换一个文件名")));
  EXPECT_THAT(file_exists_error(failed, true),
              FailsWith(Eq("The file exists or cannot be saved; choose another filename")));
  EXPECT_THAT(file_exists_error(base::ok(), true), testing::Succeeds());

  const base::Result<void> corrupt = research_corrupt_error();
  EXPECT_THAT(corrupt, FailsWith(Eq("RESEARCH_CORRUPT: 已保存的研究记录无法读取，原文件已保留，请联系支持人员")));
  const base::Result<int> invalid = task_record_invalid_error();
  EXPECT_THAT(invalid, FailsWith(Eq("任务指令记录无效")));
}

}  // namespace
}  // namespace zelqa::app

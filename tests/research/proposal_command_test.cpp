#include "research/proposal_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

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

// The JSON object has the member `name` equal to `value`.
MATCHER_P2(HasMember, name, value, "has the member") {
  return arg.is_object() && arg.contains(name) && arg.at(name) == nlohmann::json(value);
}


json empty_document() {
  return {{"version", 1},          {"revision", 0},         {"topic", ""},
          {"title", ""},           {"materials", json::array()},
          {"requirements", json::array()}, {"outline", json::array()},
          {"basisConfirmed", false}, {"outlineStale", false}};
}

class ProposalRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(temp_ / "account");
    fs::create_directories(temp_ / "project" / "documents");
    testing::write_text(temp_ / "project" / "documents" / "report.md", "# 结果");
    services_.root = temp_ / "account";
    services_.signed_in_user = [this]() -> base::Result<std::string> {
      ++access_checks_;
      if (switch_after_ > 0 && access_checks_ > switch_after_) return std::string("user-2");
      return std::string("user-1");
    };
    services_.choose_files = [this](shell::FileDialogOptions options)
        -> base::Result<std::vector<fs::path>> {
      dialogs_.push_back(options);
      return chosen_;
    };
  }
  json body(json extra = json::object()) {
    extra["project"] = (temp_ / "project").string();
    return extra;
  }
  fs::path drafts() const { return temp_ / "account" / "proposal-drafts"; }

  zelqa::testing::TempDir temp_;
  ProposalServices services_;
  int access_checks_ = 0;
  int switch_after_ = 0;
  std::vector<shell::FileDialogOptions> dialogs_;
  base::Result<std::vector<fs::path>> chosen_ = std::vector<fs::path>{};
};

// The project key must be a text of at most 8191 bytes; the checks come
// before any folder is made.
TEST_F(ProposalRunTest, ProjectMustBeAShortText) {
  const json refused[] = {json::array(), json::object(), json{{"project", 7}},
                          json{{"project", std::string(8192, 'a')}}};
  for (const json& b : refused) {
    SCOPED_TRACE(b.dump().substr(0, 40));
    EXPECT_THAT(proposal_run(services_, "load", b), FailsWith(::testing::Eq("请选择项目")));
  }
  // 8191 bytes pass the length check and meet the path check instead.
  EXPECT_THAT(proposal_run(services_, "load", json{{"project", "/" + std::string(8190, 'a')}}),
              FailsWith(::testing::Eq("所选路径不存在或无法访问")));
  EXPECT_FALSE(fs::exists(drafts()));
}

// "load" of a project never saved answers null; any action, an unknown one
// too, leaves the project's folder made and empty.
TEST_F(ProposalRunTest, LoadOfANewProjectAndUnknownActions) {
  EXPECT_THAT(proposal_run(services_, "Load", body()),
              FailsWith(::testing::Eq("不支持此项目书操作")));
  ASSERT_TRUE(fs::exists(drafts()));
  EXPECT_THAT(proposal_run(services_, "load", body()), HoldsValue(json(nullptr)));
  ASSERT_EQ(std::distance(fs::directory_iterator(drafts()), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::is_empty(fs::directory_iterator(drafts())->path()));
}

// `expectedRevision` must be a non-negative JSON integer of 64 bits.
TEST_F(ProposalRunTest, SaveNeedsAnIntegerRevision) {
  const json refused[] = {json(), json(1.0), json(-1), json("1"), json(true)};
  for (const json& revision : refused) {
    SCOPED_TRACE(revision.dump());
    json b = body({{"state", empty_document()}});
    if (!revision.is_null()) b["expectedRevision"] = revision;
    EXPECT_THAT(proposal_run(services_, "save", b), FailsWith(::testing::Eq("缺少版本")));
  }
  auto saved = proposal_run(services_, "save", body({{"expectedRevision", 0}, {"state", empty_document()}}));
  ASSERT_THAT(saved, Succeeds());
  EXPECT_EQ((*saved)["revision"], 1);
  EXPECT_THAT(proposal_run(services_, "load", body()), HoldsValue(::testing::Eq(*saved)));
  EXPECT_THAT(proposal_run(services_, "save", body({{"expectedRevision", 0}})),
              FailsWith(::testing::Eq("项目书结构无效")))
      << "a save without a document saves nothing";
}

// An account that changed during the action drops its answer, also after a
// save that already stored the document.
TEST_F(ProposalRunTest, AccountChangeDropsTheAnswer) {
  // The run's own check, the save's two, then the run's last one.
  switch_after_ = 3;
  EXPECT_THAT(proposal_run(services_, "save", body({{"expectedRevision", 0}, {"state", empty_document()}})),
              FailsWith(::testing::Eq("账号已变化，请重新打开项目书")));
  switch_after_ = 0;
  EXPECT_THAT(proposal_run(services_, "load", body()),
              HoldsValue(HasMember("revision", 1)));
}

// "files" answers the project's listing as the workspace listing gives it.
TEST_F(ProposalRunTest, FilesListsTheProject) {
  auto listed = proposal_run(services_, "files", body());
  ASSERT_THAT(listed, Succeeds());
  ASSERT_TRUE(listed->is_array());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["name"], "report.md");
  EXPECT_EQ((*listed)[0]["kind"], "report");
}

// The material dialog picks several files of the eight kinds; a cancel
// answers [], a signed-out account no dialog at all.
TEST_F(ProposalRunTest, MaterialDialog) {
  EXPECT_THAT(proposal_files_run(services_), HoldsValue(json::array()));
  ASSERT_EQ(dialogs_.size(), 1u);
  EXPECT_EQ(dialogs_[0].kind, shell::FileDialogKind::PickFiles);
  ASSERT_EQ(dialogs_[0].filters.size(), 1u);
  EXPECT_EQ(dialogs_[0].filters[0].name, "项目书材料");
  EXPECT_THAT(dialogs_[0].filters[0].extensions,
              ::testing::ElementsAre("pdf", "docx", "txt", "md", "html", "htm", "csv", "tsv"));
  chosen_ = std::vector<fs::path>{"/data/b.pdf", "/data/a.docx"};
  EXPECT_THAT(proposal_files_run(services_), HoldsValue(json({"/data/b.pdf", "/data/a.docx"})));
  chosen_ = base::fail("文件选择未完成");
  EXPECT_THAT(proposal_files_run(services_), FailsWith(::testing::Eq("文件选择未完成")));
  services_.signed_in_user = []() -> base::Result<std::string> { return base::fail("UNAUTHORIZED: 请登录"); };
  EXPECT_THAT(proposal_files_run(services_), FailsWith(::testing::Eq("UNAUTHORIZED: 请登录")));
  EXPECT_EQ(dialogs_.size(), 3u);
}

}  // namespace
}  // namespace zelqa::research

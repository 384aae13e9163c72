/*
 * Runs the registered workspace commands through a real command table against a temporary account,
 * checking which folder gets listed, which folders reach the files server and how a picture is
 * answered. The fixture wires the session and a recording callback into the table, and each test
 * dispatches by name and reads the single answer back.
 */
#include "app/workspace_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "app/paths.h"
#include "command/command_test_support.h"
#include "testing/temp_dir.h"

namespace zelqa::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class WorkspaceCommandsTest : public ::testing::Test {
 protected:
  // The folders must exist before a test runs, since the tests write straight into the workspace
  // without creating it.
  WorkspaceCommandsTest() {
    state_->paths = derive_app_paths(temp_ / "account");
    create_app_folders(state_->paths);
    WorkspaceCommandServices services;
    services.session = state_;
    // The callback captures this, so the table holding it must not outlive the fixture.
    services.offer_to_files_server = [this](std::string_view folder) {
      offered_.emplace_back(folder);
    };
    register_workspace_commands(table_, std::move(services));
  }

  command::CommandAnswer call(std::string name, nlohmann::json args, std::string view = "ui") {
    command::testing::Answers answers;
    table_.dispatch(command::CommandCall{std::move(view), std::move(name), std::move(args), answers.responder()},
                    command::testing::inline_runner());
    // A command that never answers becomes an ordinary failure here, so the test reports it
    // instead of reading an answer that is not there.
    if (!answers.wait_for(1)) return base::fail("<no answer>");
    return answers.only();
  }

  ::zelqa::testing::TempDir temp_;
  std::shared_ptr<AccountSession> state_ = std::make_shared<AccountSession>();
  std::vector<std::string> offered_;
  command::CommandTable table_;
};

// Without a path the listing is of the account's workspace (or the folder the
// settings name); a folder named by the "ui" view, and only by it, is offered
// to the files server.
TEST_F(WorkspaceCommandsTest, ListsTheCurrentWorkspace) {
  std::ofstream(state_->paths.workspace / "counts.tsv") << "gene\tcount\nTP53\t12\n";
  const auto listed = call("workspace_files", nlohmann::json::object());
  ASSERT_TRUE(listed.has_value()) << listed.error().message;
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0]["name"], "counts.tsv");
  EXPECT_TRUE(offered_.empty());

  const std::string named = state_->paths.workspace.string();
  ASSERT_TRUE(call("workspace_files", {{"path", named}}).has_value());
  EXPECT_THAT(offered_, ElementsAre(named));
  // The record is not cleared between calls, so a size still at 1 means this call added nothing.
  const auto from_other_view = call("workspace_files", {{"path", named}}, "dsh");
  ASSERT_TRUE(from_other_view.has_value());
  EXPECT_EQ(offered_.size(), 1u);

  // The new folder is empty while counts.tsv stays in the account's workspace, so an empty listing
  // shows that the setting was followed.
  const auto other = temp_ / "elsewhere";
  std::filesystem::create_directories(other);
  state_->update_settings([&](auto& settings) { settings.workspace = other.string(); });
  const auto empty = call("workspace_files", nlohmann::json::object());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

// The picture reader finds files relative to the workspace and keeps its own
// refusals.
TEST_F(WorkspaceCommandsTest, ReadsPictures) {
  // Just the eight signature bytes, with no image data after them.
  const unsigned char png[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  std::ofstream(state_->paths.workspace / "plot.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(png), sizeof png);
  const auto image = call("read_workspace_image", {{"rel", "plot.png"}});
  ASSERT_TRUE(image.has_value()) << image.error().message;
  EXPECT_THAT(image->dump(), HasSubstr("data:image/png;base64,"));

  const auto missing_rel = call("read_workspace_image", nlohmann::json::object());
  ASSERT_FALSE(missing_rel.has_value());
  EXPECT_THAT(missing_rel.error().message, HasSubstr("rel"));
}

}  // namespace
}  // namespace zelqa::app

// The project git commands against the real git program, in repositories made
// in temporary folders.
#include "app/git_commands.h"

#include <sys/stat.h>

#include <fstream>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "local_commands_harness.h"
#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/run_process.h"

namespace zelqa::app {
namespace {

using zelqa::testing::read_text;
using zelqa::testing::write_text;

using ::testing::MatchesRegex;
using zelqa::testing::FailsWith;
using zelqa::testing::HoldsValue;
using Json = nlohmann::json;

// Runs git directly, as a user would in a terminal.
std::string git(const std::filesystem::path& folder, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-C", folder.string()});
  const auto run = zelqa::testing::run_process(args);
  EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
  return run.stdout_text;
}

// The status as the answer carries it, members in the record's order (the
// comparison is order-sensitive, so this also pins the order).
nlohmann::ordered_json status_json(bool available, bool is_repo, Json branch, int dirty, Json last_commit,
                                   Json error = nullptr) {
  return nlohmann::ordered_json{{"available", available}, {"isRepo", is_repo},
                                {"branch", std::move(branch)}, {"dirty", dirty},
                                {"lastCommit", std::move(last_commit)}, {"error", std::move(error)}};
}

class GitCommandsTest : public ::testing::Test {
 protected:
  GitCommandsTest() { std::filesystem::create_directories(project_); }

  command::CommandAnswer call(std::string name, Json args) { return commands_.call(std::move(name), std::move(args)); }

  testing::LocalCommandsHarness commands_;
  std::filesystem::path project_ = commands_.temp() / "project 项目";
};

// A folder outside any repository: git is there, the folder is no repository.
TEST_F(GitCommandsTest, FolderThatIsNoRepository) {
  write_text(project_ / "data.csv", "1\n");
  EXPECT_THAT(call("git_status", {{"path", project_.string()}}),
              HoldsValue(status_json(true, false, nullptr, 0, nullptr)));
}

// `git_init` writes the 111-byte default ignore file; before the first commit
// the branch and the last commit are null and every untracked path counts.
TEST_F(GitCommandsTest, InitWritesTheIgnoreFileAndCountsUntrackedPaths) {
  write_text(project_ / "a.txt", "a");
  std::filesystem::create_directories(project_ / "sub");
  write_text(project_ / "sub" / "b.txt", "b");
  write_text(project_ / "reads.bam", "binary");
  EXPECT_THAT(call("git_init", {{"path", project_.string()}}),
              HoldsValue(status_json(true, true, nullptr, 3, nullptr)));
  const std::string ignore = read_text(project_ / ".gitignore");
  EXPECT_EQ(ignore.size(), 111u);
  EXPECT_EQ(ignore, kDefaultGitignore);
  EXPECT_EQ(git(project_, {"symbolic-ref", "--short", "HEAD"}), "main\n");
}

// An existing ".gitignore" stays byte for byte; initialising a repository
// again succeeds and answers its status.
TEST_F(GitCommandsTest, InitKeepsAnExistingIgnoreFileAndReinitialises) {
  write_text(project_ / ".gitignore", "*.log\r\nno newline");
  ASSERT_THAT(call("git_init", {{"path", project_.string()}}), zelqa::testing::Succeeds());
  EXPECT_EQ(read_text(project_ / ".gitignore"), "*.log\r\nno newline");
  EXPECT_THAT(call("git_init", {{"path", project_.string()}}),
              HoldsValue(status_json(true, true, nullptr, 1, nullptr)));
  EXPECT_EQ(read_text(project_ / ".gitignore"), "*.log\r\nno newline");
}

// A snapshot commits everything under the fixed identity; a blank message
// becomes the default one; three modified files and one untracked file count
// four; nothing to commit still answers the status.
TEST_F(GitCommandsTest, CommitSnapshotsAndCountsChanges) {
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) write_text(project_ / name, "first");
  ASSERT_THAT(call("git_init", {{"path", project_.string()}}), zelqa::testing::Succeeds());
  const auto first = call("git_commit", {{"path", project_.string()}, {"message", " \t\u3000"}});
  ASSERT_THAT(first, zelqa::testing::Succeeds());
  EXPECT_EQ((*first)["branch"], "main");
  EXPECT_EQ((*first)["dirty"], 0);
  EXPECT_THAT((*first)["lastCommit"].get<std::string>(), MatchesRegex("Zelqa 快照 \\([0-9]+ seconds? ago\\)"));
  EXPECT_EQ(git(project_, {"log", "-1", "--format=%an <%ae>|%s"}), "Zelqa <zelqa@localhost>|Zelqa 快照\n");

  for (const char* name : {"a.txt", "b.txt", "c.txt"}) write_text(project_ / name, "second");
  write_text(project_ / "new.txt", "new");
  const auto dirty = call("git_status", {{"path", project_.string()}});
  ASSERT_THAT(dirty, zelqa::testing::Succeeds());
  EXPECT_EQ((*dirty)["dirty"], 4);

  const auto second = call("git_commit", {{"path", project_.string()}, {"message", "-m 第二版"}});
  ASSERT_THAT(second, zelqa::testing::Succeeds());
  EXPECT_EQ((*second)["dirty"], 0);
  EXPECT_THAT((*second)["lastCommit"].get<std::string>(), MatchesRegex("-m 第二版 \\([0-9]+ seconds? ago\\)"));

  const auto nothing = call("git_commit", {{"path", project_.string()}, {"message", "nothing"}});
  ASSERT_THAT(nothing, zelqa::testing::Succeeds());
  EXPECT_THAT((*nothing)["lastCommit"].get<std::string>(), MatchesRegex("-m 第二版 \\([0-9]+ seconds? ago\\)"));
  EXPECT_EQ((*nothing)["error"], nullptr);
  EXPECT_EQ(git(project_, {"rev-list", "--count", "HEAD"}), "2\n");
}

// A commit hook that refuses is not an error: the status comes back unchanged.
TEST_F(GitCommandsTest, RefusedCommitStillAnswersTheStatus) {
  ASSERT_THAT(call("git_init", {{"path", project_.string()}}), zelqa::testing::Succeeds());
  const auto hook = project_ / ".git" / "hooks" / "pre-commit";
  write_text(hook, "#!/bin/sh\nexit 1\n");
  ::chmod(hook.c_str(), 0755);
  EXPECT_THAT(call("git_commit", {{"path", project_.string()}, {"message", "m"}}),
              HoldsValue(status_json(true, true, nullptr, 1, nullptr)));
}

// The status probes run no program that the repository's configuration
// names: neither a file-system monitor nor a hook fires, although plain git
// in a terminal runs both there.
TEST_F(GitCommandsTest, StatusRunsNothingTheRepositoryNames) {
  ASSERT_THAT(call("git_init", {{"path", project_.string()}}), zelqa::testing::Succeeds());
  ASSERT_THAT(call("git_commit", {{"path", project_.string()}, {"message", "m"}}), zelqa::testing::Succeeds());
  const auto marker = commands_.temp() / "ran";
  const auto script = commands_.temp() / "tool.sh";
  write_text(script, "#!/bin/sh\necho \"$0 $*\" >> '" + marker.string() + "'\nexit 1\n");
  ::chmod(script.c_str(), 0755);
  git(project_, {"config", "core.fsmonitor", script.string()});
  const auto hook = project_ / ".git" / "hooks" / "post-index-change";
  write_text(hook, "#!/bin/sh\necho hook >> '" + marker.string() + "'\n");
  ::chmod(hook.c_str(), 0755);
  write_text(project_ / "changed.txt", "x");

  // As a terminal user would: git runs what the repository names.
  git(project_, {"status", "--porcelain"});
  ASSERT_TRUE(std::filesystem::exists(marker)) << "this git runs neither; the test shows nothing";
  std::filesystem::remove(marker);

  const auto status = call("git_status", {{"path", project_.string()}});
  ASSERT_THAT(status, zelqa::testing::Succeeds());
  EXPECT_EQ((*status)["dirty"], 1);
  EXPECT_FALSE(std::filesystem::exists(marker)) << read_text(marker);
}

// The path is checked first, with the check's texts; a folder that is gone
// by the time of the status is "目录不存在".
TEST_F(GitCommandsTest, PathChecks) {
  const std::string missing = (commands_.temp() / "gone").string();
  for (const char* name : {"git_status", "git_init", "git_commit"}) {
    SCOPED_TRACE(name);
    EXPECT_THAT(call(name, {{"path", "project"}, {"message", ""}}), FailsWith("请选择完整的本机文件或文件夹路径"));
    EXPECT_THAT(call(name, {{"path", missing}, {"message", ""}}), FailsWith("所选路径不存在或无法访问"));
  }
  EXPECT_EQ(git_status(missing), (GitStatus{false, false, std::nullopt, 0, std::nullopt, "目录不存在"}));
  EXPECT_THAT(call("git_commit", {{"path", project_.string()}}),
              FailsWith("invalid args `message` for command `git_commit`: command git_commit missing required key message"));
}

// A failed staging step is the command's error: git's own message.
TEST_F(GitCommandsTest, CommitOutsideARepositoryFailsWithGitsText) {
  EXPECT_THAT(call("git_commit", {{"path", project_.string()}, {"message", "m"}}),
              FailsWith(::testing::HasSubstr("not a git repository")));
}

// With no git on the search path the status says git is unavailable (no
// error text) and the changing commands fail with the system's text.
TEST(GitCommandsWithoutGit, StatusUnavailableAndCommandsFail) {
  zelqa::testing::TempDir empty;
  testing::LocalCommandsHarness commands([&](LocalCommandServices& services) {
    services.git.env.insert_or_assign("PATH", empty.path().string());
  });
  const std::string folder = commands.paths().workspace.string();
  EXPECT_THAT(commands.call("git_status", {{"path", folder}}),
              HoldsValue(status_json(false, false, nullptr, 0, nullptr)));
  EXPECT_THAT(commands.call("git_commit", {{"path", folder}, {"message", "m"}}),
              FailsWith("No such file or directory (os error 2)"));
  EXPECT_THAT(commands.call("git_init", {{"path", folder}}), FailsWith("No such file or directory (os error 2)"));
  EXPECT_FALSE(std::filesystem::exists(commands.paths().workspace / ".gitignore"));
}

}  // namespace
}  // namespace zelqa::app

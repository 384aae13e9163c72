// The project git commands against the real git program, in repositories made
// in temporary folders.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <vector>

#include "app/git_commands.h"
#include "local_commands_harness.h"
#include "os/process.h"
#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/processes.h"
#include "testing/run_process.h"
#include "testing/wait_limit.h"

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
nlohmann::ordered_json status_json(bool available, bool is_repo, Json branch, int dirty,
                                   Json last_commit, Json error = nullptr) {
  return nlohmann::ordered_json{{"available", available},
                                {"isRepo", is_repo},
                                {"branch", std::move(branch)},
                                {"dirty", dirty},
                                {"lastCommit", std::move(last_commit)},
                                {"error", std::move(error)}};
}

class GitCommandsTest : public ::testing::Test {
 protected:
  GitCommandsTest() { std::filesystem::create_directories(project_); }

  command::CommandAnswer call(std::string name, Json args) {
    return commands_.call(std::move(name), std::move(args));
  }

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
  EXPECT_THAT((*first)["lastCommit"].get<std::string>(),
              MatchesRegex("Zelqa 快照 \\([0-9]+ seconds? ago\\)"));
  EXPECT_EQ(git(project_, {"log", "-1", "--format=%an <%ae>|%s"}),
            "Zelqa <zelqa@localhost>|Zelqa 快照\n");

  for (const char* name : {"a.txt", "b.txt", "c.txt"}) write_text(project_ / name, "second");
  write_text(project_ / "new.txt", "new");
  const auto dirty = call("git_status", {{"path", project_.string()}});
  ASSERT_THAT(dirty, zelqa::testing::Succeeds());
  EXPECT_EQ((*dirty)["dirty"], 4);

  const auto second = call("git_commit", {{"path", project_.string()}, {"message", "-m 第二版"}});
  ASSERT_THAT(second, zelqa::testing::Succeeds());
  EXPECT_EQ((*second)["dirty"], 0);
  EXPECT_THAT((*second)["lastCommit"].get<std::string>(),
              MatchesRegex("-m 第二版 \\([0-9]+ seconds? ago\\)"));

  const auto nothing = call("git_commit", {{"path", project_.string()}, {"message", "nothing"}});
  ASSERT_THAT(nothing, zelqa::testing::Succeeds());
  EXPECT_THAT((*nothing)["lastCommit"].get<std::string>(),
              MatchesRegex("-m 第二版 \\([0-9]+ seconds? ago\\)"));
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
  ASSERT_THAT(call("git_commit", {{"path", project_.string()}, {"message", "m"}}),
              zelqa::testing::Succeeds());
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

// A script that appends a line to `marker` when anything runs it, and fails.
std::filesystem::path marker_program(const std::filesystem::path& folder,
                                     const std::filesystem::path& marker) {
  const auto script = folder / "hostile-tool.sh";
  write_text(script, "#!/bin/sh\necho \"$0 $*\" >> '" + marker.string() + "'\nexit 1\n");
  ::chmod(script.c_str(), 0755);
  return script;
}

// The status probes run no program that the repository's configuration or
// attributes name. Each row builds a hostile repository whose config names a
// program writing a marker file, shows that plain git run in a terminal does
// run it there, and then asks for the status: the marker must stay absent.
TEST_F(GitCommandsTest, StatusRunsNoProgramOfAHostileRepository) {
  struct Case {
    const char* label;
    // Makes the repository hostile with the program at `tool`.
    std::function<void(const std::filesystem::path& project, const std::filesystem::path& tool)>
        arm;
    // What a terminal user runs there, which runs the program.
    std::vector<std::string> terminal;
  };
  const auto touch_later = [](const std::filesystem::path& file) {
    // Same content, newer time: status must read the file, through its filter.
    const auto when = std::filesystem::last_write_time(file) + std::chrono::seconds(5);
    std::filesystem::last_write_time(file, when);
  };
  const std::vector<Case> cases = {
      {"file-system monitor",
       [](const auto& project, const auto& tool) {
         git(project, {"config", "core.fsmonitor", tool.string()});
       },
       {"status", "--porcelain"}},
      {"hook after an index change",
       [&](const auto& project, const auto& tool) {
         std::filesystem::copy_file(tool, project / ".git" / "hooks" / "post-index-change");
         touch_later(project / "data.csv");
       },
       {"status", "--porcelain"}},
      {"clean filter named by the attributes",
       [&](const auto& project, const auto& tool) {
         git(project, {"config", "filter.evil.clean", tool.string()});
         touch_later(project / "data.csv");
       },
       {"status", "--porcelain"}},
      {"required long-running filter process",
       [&](const auto& project, const auto& tool) {
         git(project, {"config", "filter.evil.process", tool.string()});
         git(project, {"config", "filter.evil.required", "true"});
         touch_later(project / "data.csv");
       },
       {"status", "--porcelain"}},
      {"signature check of the log",
       [](const auto& project, const auto& tool) {
         // A commit carrying a signature, which the log verifies with the
         // program the config names when signatures are to be shown.
         const std::string tree = git(project, {"rev-parse", "HEAD^{tree}"});
         const std::string parent = git(project, {"rev-parse", "HEAD"});
         const auto object = project / ".." / "signed-commit";
         write_text(
             object,
             "tree " + tree + "parent " + parent +
                 "author A <a@localhost> 1700000000 +0000\n"
                 "committer A <a@localhost> 1700000000 +0000\n"
                 "gpgsig -----BEGIN PGP SIGNATURE-----\n \n AAAA\n -----END PGP SIGNATURE-----\n"
                 "\nsigned\n");
         const std::string id =
             git(project, {"hash-object", "-t", "commit", "-w", object.string()});
         git(project, {"update-ref", "HEAD", id.substr(0, id.size() - 1)});
         git(project, {"config", "gpg.program", tool.string()});
         git(project, {"config", "log.showSignature", "true"});
       },
       {"log", "-1", "--format=%s"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto project = commands_.temp() / (std::string("hostile ") + c.label);
    std::filesystem::create_directories(project);
    write_text(project / ".gitattributes", "*.csv filter=evil\n");
    write_text(project / "data.csv", "a,b\n");
    git(project, {"init", "-q"});
    git(project, {"-c", "user.name=T", "-c", "user.email=t@localhost", "add", "-A"});
    git(project,
        {"-c", "user.name=T", "-c", "user.email=t@localhost", "commit", "-q", "-m", "first"});
    const auto marker = commands_.temp() / "ran";
    std::filesystem::remove(marker);
    c.arm(project, marker_program(commands_.temp().path(), marker));

    std::vector<std::string> terminal = {"git", "-C", project.string()};
    terminal.insert(terminal.end(), c.terminal.begin(), c.terminal.end());
    (void)zelqa::testing::run_process(terminal);
    ASSERT_TRUE(std::filesystem::exists(marker))
        << "this git does not run it; the row shows nothing";
    std::filesystem::remove(marker);
    // The terminal's run refreshed the index: the file is made to look
    // changed again.
    touch_later(project / "data.csv");

    const auto status = call("git_status", {{"path", project.string()}});
    ASSERT_THAT(status, zelqa::testing::Succeeds());
    EXPECT_EQ((*status)["isRepo"], true);
    EXPECT_FALSE(std::filesystem::exists(marker)) << read_text(marker);
  }
}

// The processes whose working folder is `folder`, found through /proc.
std::vector<pid_t> processes_in(const std::filesystem::path& folder) {
  std::vector<pid_t> found;
  std::error_code ec;
  const auto wanted = std::filesystem::canonical(folder, ec);
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    if (std::filesystem::read_symlink(entry.path() / "cwd", link_ec) == wanted)
      found.push_back(std::stoi(name));
  }
  return found;
}

// A git that hangs in the middle of a status (a repository whose ".git/HEAD"
// is a FIFO hangs every git that looks at it; a git that hangs in one step
// only) makes `git_status` fail with the time-limit text within its limit,
// never answer a made-up "no repository" or a status with holes, and leaves
// no git running there.
TEST_F(GitCommandsTest, HungGitFailsTheStatusWithinTheTimeLimit) {
  const auto real_git = zelqa::testing::run_process({"sh", "-c", "command -v git"}).stdout_text;
  // A git on the search path that sleeps, from the folder, when asked `step`.
  const auto hanging_in = [&](const std::string& step) {
    const auto bin = commands_.temp() / ("bin-" + step);
    write_text(bin / "git", "#!/bin/sh\ncase \" $* \" in *\" " + step +
                                " \"*) exec sleep 600 ;; esac\nexec " +
                                real_git.substr(0, real_git.find('\n')) + " \"$@\"\n");
    ::chmod((bin / "git").c_str(), 0755);
    return bin.string() + ":/usr/bin:/bin";
  };
  struct Case {
    const char* name;
    std::function<std::string(const std::filesystem::path&)> arm;  // answers the search path, or ""
  };
  const std::vector<Case> cases = {
      {"HEAD is a FIFO",
       [](const std::filesystem::path& project) {
         std::filesystem::remove(project / ".git" / "HEAD");
         EXPECT_EQ(::mkfifo((project / ".git" / "HEAD").c_str(), 0600), 0);
         return std::string();
       }},
      {"the work-tree step hangs",
       [&](const std::filesystem::path&) { return hanging_in("--is-inside-work-tree"); }},
      {"the changes step hangs",
       [&](const std::filesystem::path&) { return hanging_in("--porcelain"); }},
      {"the last-commit step hangs",
       [&](const std::filesystem::path&) { return hanging_in("log"); }},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto project = commands_.temp() / ("hung " + std::to_string(index++));
    std::filesystem::create_directories(project);
    git(project, {"init", "-q"});
    write_text(project / "a.txt", "a");
    git(project, {"-c", "user.name=T", "-c", "user.email=t@localhost", "add", "-A"});
    git(project,
        {"-c", "user.name=T", "-c", "user.email=t@localhost", "commit", "-q", "-m", "first"});
    const std::string search_path = c.arm(project);
    testing::LocalCommandsHarness commands([&](LocalCommandServices& services) {
      services.git.probe_time_limit = std::chrono::seconds(1);
      if (!search_path.empty()) services.git.env.insert_or_assign("PATH", search_path);
    });
    std::future<command::CommandAnswer> answer = std::async(std::launch::async, [&] {
      return commands.call("git_status", {{"path", project.string()}});
    });
    ASSERT_EQ(answer.wait_for(zelqa::testing::kHangLimit), std::future_status::ready)
        << "still waiting; a writer now ends the hang";
    EXPECT_THAT(answer.get(), FailsWith(std::string(kGitTimedOutText)));
    // Killed with the time limit; the kill lands within moments.
    EXPECT_TRUE(zelqa::testing::eventually([&] { return processes_in(project).empty(); }))
        << ::testing::PrintToString(processes_in(project));
  }
}

// A filter that never ends stops a snapshot at its time limit: the command
// fails with the time-limit text, and the filter, started by git, is killed
// with it.
TEST_F(GitCommandsTest, NeverEndingFilterIsKilledAtTheTimeLimit) {
  git(project_, {"init", "-q"});
  const auto pid_file = commands_.temp() / "filter.pid";
  const auto filter = commands_.temp() / "hang.sh";
  write_text(filter, "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nexec sleep 600\n");
  ::chmod(filter.c_str(), 0755);
  git(project_, {"config", "filter.hang.clean", filter.string()});
  write_text(project_ / ".gitattributes", "*.csv filter=hang\n");
  write_text(project_ / "data.csv", "a,b\n");
  GitOptions options;
  options.change_time_limit = std::chrono::seconds(2);
  std::future<base::Result<GitStatus>> answer =
      std::async(std::launch::async, [&] { return git_commit(project_, "m", options); });
  ASSERT_EQ(answer.wait_for(zelqa::testing::kHangLimit), std::future_status::ready);
  // Answered at all: the filter it ran would have taken ten minutes.
  EXPECT_THAT(answer.get(), FailsWith(std::string(kGitTimedOutText)));
  ASSERT_TRUE(std::filesystem::exists(pid_file)) << "the filter never ran";
  const pid_t filter_pid = std::stoi(read_text(pid_file));
  // Gone, or at most a zombie waiting for the reaper it was handed to.
  EXPECT_TRUE(zelqa::testing::process_ends_within(filter_pid));
}

// Killing the program in the middle of a snapshot leaves nothing git started
// running: not git, not the filter it ran, not what the filter put in a session
// of its own.
TEST_F(GitCommandsTest, KilledProgramLeavesNoFilterRunning) {
  git(project_, {"init", "-q"});
  const auto filter_pid = commands_.temp() / "filter.pid";
  const auto daemon_pid = commands_.temp() / "daemon.pid";
  const auto filter = commands_.temp() / "hang.sh";
  write_text(filter,
             "#!/bin/sh\n"
             "setsid sleep 600 </dev/null >/dev/null 2>&1 &\n"
             "echo $! > '" +
                 daemon_pid.string() +
                 "'\n"
                 "echo $$ > '" +
                 filter_pid.string() +
                 "'\n"
                 "exec sleep 600\n");
  ::chmod(filter.c_str(), 0755);
  git(project_, {"config", "filter.hang.clean", filter.string()});
  write_text(project_ / ".gitattributes", "*.csv filter=hang\n");
  write_text(project_ / "data.csv", "a,b\n");

  os::SpawnOptions spawn;
  spawn.argv = {zelqa::testing::test_bin_dir() + "/peers/git_commit_driver", project_.string(),
                "m"};
  auto driver = os::spawn(spawn);
  ASSERT_TRUE(driver) << driver.error().message;
  const auto pid_in = [](const std::filesystem::path& file) {
    const std::string text = read_text(file);
    return text.ends_with("\n") ? static_cast<pid_t>(std::stoi(text)) : pid_t{0};
  };
  ASSERT_TRUE(zelqa::testing::eventually([&] {
    return pid_in(filter_pid) > 0 && pid_in(daemon_pid) > 0;
  })) << "the filter never ran";
  ASSERT_TRUE(driver->kill());
  (void)driver->wait();

  for (const pid_t pid : {pid_in(filter_pid), pid_in(daemon_pid)}) {
    const bool ended = zelqa::testing::process_ends_within(pid);
    EXPECT_TRUE(ended) << "pid " << pid << " outlived the killed program";
    if (!ended) ::kill(pid, SIGKILL);
  }
  EXPECT_TRUE(zelqa::testing::eventually([&] { return processes_in(project_).empty(); }));
}

// Calls for a hung folder that arrive while one is in flight share its
// answer: git is started for the folder once, not once per call.
TEST_F(GitCommandsTest, EqualStatusCallsShareOneRun) {
  git(project_, {"init", "-q"});
  std::filesystem::remove(project_ / ".git" / "HEAD");
  ASSERT_EQ(::mkfifo((project_ / ".git" / "HEAD").c_str(), 0600), 0);
  const auto real_git = zelqa::testing::run_process({"sh", "-c", "command -v git"}).stdout_text;
  const auto bin = commands_.temp() / "bin";
  const auto log = commands_.temp() / "git-calls.log";
  write_text(bin / "git", "#!/bin/sh\necho \"$*\" >> '" + log.string() + "'\nexec " +
                              real_git.substr(0, real_git.find('\n')) + " \"$@\"\n");
  ::chmod((bin / "git").c_str(), 0755);
  GitOptions options;
  options.probe_time_limit = std::chrono::seconds(2);
  options.env.insert_or_assign("PATH", bin.string() + ":/usr/bin:/bin");
  GitStatusSharing sharing;
  std::vector<std::future<base::Result<GitStatus>>> calls;
  for (int i = 0; i < 4; ++i) {
    calls.push_back(
        std::async(std::launch::async, [&] { return sharing.status(project_, options); }));
  }
  for (auto& call : calls) {
    ASSERT_EQ(call.wait_for(zelqa::testing::kHangLimit), std::future_status::ready);
    EXPECT_THAT(call.get(), FailsWith(std::string(kGitTimedOutText)));
  }
  const std::string calls_made = read_text(log);
  EXPECT_EQ(std::count(calls_made.begin(), calls_made.end(), '\n'), 2) << calls_made;
}

// The path is checked first, with the check's texts; a folder that is gone
// by the time of the status is "目录不存在".
TEST_F(GitCommandsTest, PathChecks) {
  const std::string missing = (commands_.temp() / "gone").string();
  for (const char* name : {"git_status", "git_init", "git_commit"}) {
    SCOPED_TRACE(name);
    EXPECT_THAT(call(name, {{"path", "project"}, {"message", ""}}),
                FailsWith("请选择完整的本机文件或文件夹路径"));
    EXPECT_THAT(call(name, {{"path", missing}, {"message", ""}}),
                FailsWith("所选路径不存在或无法访问"));
  }
  EXPECT_THAT(git_status(missing),
              HoldsValue(GitStatus{false, false, std::nullopt, 0, std::nullopt, "目录不存在"}));
  EXPECT_THAT(call("git_commit", {{"path", project_.string()}}),
              FailsWith("invalid args `message` for command `git_commit`: command git_commit "
                        "missing required key message"));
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
  EXPECT_THAT(commands.call("git_init", {{"path", folder}}),
              FailsWith("No such file or directory (os error 2)"));
  EXPECT_FALSE(std::filesystem::exists(commands.paths().workspace / ".gitignore"));
}

}  // namespace
}  // namespace zelqa::app

// Version control of a project folder with the git client of the machine:
// the folder's status, turning it into a repository, and snapshots under a
// fixed identity.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zelqa::app {

// The answer of every git command.
struct GitStatus {
  bool available = false;  // git started in the folder and answered --version
  bool is_repo = false;    // the folder lies inside a work tree
  std::optional<std::string> branch;
  std::uint64_t dirty = 0;                 // changed or untracked paths
  std::optional<std::string> last_commit;  // "%s (%cr)" of the last commit
  std::optional<std::string> error;        // only kGitFolderMissingText

  friend bool operator==(const GitStatus&, const GitStatus&) = default;
};

// Keys in declaration order: available, isRepo, branch, dirty, lastCommit,
// error; absent values as null.
nlohmann::ordered_json git_status_to_json(const GitStatus& status);
void to_json(nlohmann::ordered_json& json, const GitStatus& status);

inline constexpr std::string_view kGitFolderMissingText = "目录不存在";
inline constexpr std::string_view kDefaultSnapshotMessage = "Zelqa 快照";
// The fixed identity of snapshots; the address names this machine only.
inline constexpr std::string_view kSnapshotUserName = "Zelqa";
inline constexpr std::string_view kSnapshotUserEmail = "zelqa@localhost";
// Written as ".gitignore" by `git_init` when the folder has none.
inline constexpr std::string_view kDefaultGitignore =
    "# Zelqa 默认忽略大文件与中间产物\n"
    "*.h5ad\n"
    "*.h5\n"
    "*.bam\n"
    "*.fastq*\n"
    "*.fq*\n"
    "__pycache__/\n"
    ".ipynb_checkpoints/\n";

// The answer of a git run that was ended at its time limit.
inline constexpr std::string_view kGitTimedOutText = "git 未在限定时间内结束";

struct GitOptions {
  // Set (value) or removed (nullopt) on top of this process's environment for
  // every git started.
  std::map<std::string, std::optional<std::string>, std::less<>> env;
  // How long one read-only status step may run before git, with everything it
  // started, is killed: a folder whose repository hangs (a FIFO in place of
  // ".git/HEAD", a lock held on a network share) must not hold a pool thread.
  std::chrono::milliseconds probe_time_limit{std::chrono::seconds(5)};
  // The same for the steps that change the repository, which may stage and
  // commit a large folder.
  std::chrono::milliseconds change_time_limit{std::chrono::minutes(5)};
};

// The one way git is run: "git" from the search path with `args`, in
// `folder`, standard input closed, both outputs read; waits for its end.
// Exit code 0: the standard output, as UTF-8 with bad bytes replaced and
// trimmed of white space. Otherwise the standard error, the same way; or the
// system's text when git cannot be started.
// After `time_limit` git and every process it started are killed and the
// run fails with kGitTimedOutText.
base::Result<std::string> run_git(
    const std::filesystem::path& folder, const std::vector<std::string>& args,
    const GitOptions& options = {},
    std::chrono::milliseconds time_limit = GitOptions{}.change_time_limit);

// The folder's status by fixed, read-only steps; a failed step only sets its
// field's fallback, and a step that reaches its time limit fails the status
// with kGitTimedOutText. The read-only steps run no program that the repository's
// configuration or attributes name (file-system monitor, hooks, filters,
// external diff, signature checks, pagers, prompts) and take no optional lock.
base::Result<GitStatus> git_status(const std::filesystem::path& folder,
                                   const GitOptions& options = {});

// Calls of `git_status` for the same folder while one is in flight wait for
// that one and share its answer, so that a front end polling a hung folder
// holds at most one pool thread for it.
class GitStatusSharing {
 public:
  base::Result<GitStatus> status(const std::filesystem::path& folder, const GitOptions& options);

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_future<base::Result<GitStatus>>, std::less<>> in_flight_;
};

// "git init -q -b main", else "git init -q"; writes the default ".gitignore"
// when the folder has none; answers the status. Fails with the second init's
// text.
base::Result<GitStatus> git_init(const std::filesystem::path& folder,
                                 const GitOptions& options = {});

// Stages everything and commits it with the fixed identity (`message`, or the
// default one when it is blank); a commit that does not happen is not an
// error. Fails with the staging step's text.
base::Result<GitStatus> git_commit(const std::filesystem::path& folder, std::string_view message,
                                   const GitOptions& options = {});

}  // namespace zelqa::app

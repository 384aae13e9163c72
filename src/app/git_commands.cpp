#include "app/git_commands.h"

#include <sys/stat.h>

#include <array>
#include <future>
#include <span>

#include "app/local_path.h"
#include "base/atomic_file.h"
#include "base/utf8.h"
#include "os/child_output.h"
#include "os/pipe_io.h"
#include "os/process.h"

namespace zelqa::app {
namespace {

// Reads a pipe to its end; a read error ends the reading with what came.
std::string read_all(os::UniqueFd pipe) {
  std::string bytes;
  std::array<char, 16384> buffer;
  for (;;) {
    auto n = os::read_some(pipe.get(), buffer);
    if (!n || *n == 0) break;
    bytes.append(buffer.data(), *n);
  }
  return bytes;
}

std::string decoded_and_trimmed(std::string_view bytes) {
  return std::string(base::trim_unicode(lossy_utf8(bytes)));
}

// A status probe runs every few seconds in any folder the user added, so it
// must not run what the folder's own configuration names: no file-system
// monitor program, no hooks, no pager, no prompt, and no optional index
// write that would contend with the user's own git.
std::vector<std::string> read_only(std::initializer_list<std::string> args) {
  std::vector<std::string> all = {"--no-pager", "-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null"};
  all.insert(all.end(), args);
  return all;
}

GitOptions probe_options(const GitOptions& options) {
  GitOptions probe = options;
  probe.env.insert_or_assign("GIT_OPTIONAL_LOCKS", "0");
  return probe;
}

GitOptions with_no_prompt(const GitOptions& options) {
  GitOptions quiet = options;
  quiet.env.insert_or_assign("GIT_TERMINAL_PROMPT", "0");
  return quiet;
}

}  // namespace

nlohmann::ordered_json git_status_to_json(const GitStatus& status) {
  auto optional = [](const std::optional<std::string>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["available"] = status.available;
  json["isRepo"] = status.is_repo;
  json["branch"] = optional(status.branch);
  json["dirty"] = status.dirty;
  json["lastCommit"] = optional(status.last_commit);
  json["error"] = optional(status.error);
  return json;
}

void to_json(nlohmann::ordered_json& json, const GitStatus& status) { json = git_status_to_json(status); }

base::Result<std::string> run_git(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                  const GitOptions& options) {
  os::SpawnOptions spawn;
  spawn.argv.reserve(args.size() + 1);
  spawn.argv.push_back("git");
  spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
  spawn.working_dir = folder;
  spawn.env = with_no_prompt(options).env;
  spawn.stdin_mode = os::StdioMode::null;
  spawn.stdout_mode = os::StdioMode::piped;
  spawn.stderr_mode = os::StdioMode::piped;
  TRY_ASSIGN(os::Child child, os::spawn(spawn));
  // Both pipes are read at once, so git never blocks on a full one.
  auto error_output = os::start_on_thread([pipe = child.take_stderr()]() mutable { return read_all(std::move(pipe)); });
  const std::string output = read_all(child.take_stdout());
  const std::string errors = error_output.get();
  TRY_ASSIGN(const os::ExitStatus status, child.wait());
  if (status.success()) return decoded_and_trimmed(output);
  return base::fail(decoded_and_trimmed(errors));
}

GitStatus git_status(const std::filesystem::path& folder, const GitOptions& options) {
  GitStatus status;
  struct stat info;
  if (::stat(folder.c_str(), &info) != 0) {
    status.error = std::string(kGitFolderMissingText);
    return status;
  }
  const GitOptions probe = probe_options(options);
  if (!run_git(folder, read_only({"--version"}), probe)) return status;
  status.available = true;
  const auto inside = run_git(folder, read_only({"rev-parse", "--is-inside-work-tree"}), probe);
  if (!inside || *inside != "true") return status;
  status.is_repo = true;
  if (auto branch = run_git(folder, read_only({"rev-parse", "--abbrev-ref", "HEAD"}), probe)) {
    status.branch = std::move(branch).value();
  }
  if (const auto changes = run_git(folder, read_only({"status", "--porcelain"}), probe)) {
    std::string_view rest = *changes;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      if (!base::is_blank(rest.substr(0, end))) ++status.dirty;
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  if (auto last = run_git(folder, read_only({"log", "-1", "--format=%s (%cr)"}), probe); last && !last->empty()) {
    status.last_commit = std::move(last).value();
  }
  return status;
}

base::Result<GitStatus> git_init(const std::filesystem::path& folder, const GitOptions& options) {
  if (!run_git(folder, {"init", "-q", "-b", "main"}, options)) {
    TRY(run_git(folder, {"init", "-q"}, options));
  }
  // Any entry of that name, even a broken link, is the user's and stays.
  struct stat info;
  const auto ignore_file = folder / ".gitignore";
  if (::lstat(ignore_file.c_str(), &info) != 0) (void)base::write_file_atomically(ignore_file, kDefaultGitignore);
  return git_status(folder, options);
}

base::Result<GitStatus> git_commit(const std::filesystem::path& folder, std::string_view message,
                                   const GitOptions& options) {
  TRY(run_git(folder, {"add", "-A"}, options));
  const std::string text(base::is_blank(message) ? kDefaultSnapshotMessage : message);
  // Nothing to commit, or a hook that refuses, still ends in the status.
  (void)run_git(folder,
                {"-c", "user.name=" + std::string(kSnapshotUserName), "-c",
                 "user.email=" + std::string(kSnapshotUserEmail), "commit", "-q", "-m", text},
                options);
  return git_status(folder, options);
}

}  // namespace zelqa::app

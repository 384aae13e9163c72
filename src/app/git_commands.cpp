#include "app/git_commands.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <future>

#include "app/local_path.h"
#include "base/atomic_file.h"
#include "base/utf8.h"
#include "os/child_exchange.h"
#include "os/kill_on_close_job.h"
#include "os/process.h"

namespace zelqa::app {
namespace {

std::string decoded_and_trimmed(std::string_view bytes) {
  return std::string(base::trim_unicode(lossy_utf8(bytes)));
}

// Options given to every read-only step, before the step's own arguments.
// Each switches off a program that the repository's (or a shared) config
// could otherwise have git run: the file-system monitor, every hook, signature
// checks of the log, submodule summaries, credential helpers, the pager.
const std::vector<std::string>& read_only_options() {
  static const std::vector<std::string> options = {
      "--no-pager", "--no-optional-locks",      "-c", "core.fsmonitor=false",
      "-c",         "core.hooksPath=/dev/null", "-c", "core.pager=cat",
      "-c",         "log.showSignature=false",  "-c", "status.submoduleSummary=false",
      "-c",         "diff.external=",           "-c", "credential.helper=",
  };
  return options;
}

// A read-only step's output, or nothing when git failed, which only sets the
// field's fallback. A step that hung fails: the folder's state is then
// unknown, and no fallback may stand in for it.
base::Result<std::optional<std::string>> step_output(base::Result<std::string> run) {
  if (run) return std::optional<std::string>(std::move(run).value());
  if (run.error().message == kGitTimedOutText) return std::unexpected(std::move(run).error());
  return std::optional<std::string>();
}

// The names of the content filter drivers that some config gives a command:
// filter.<name>.clean, .smudge or .process. The attributes may name any of
// them for any path, so each is switched off by name.
base::Result<std::vector<std::string>> filter_driver_names(const std::filesystem::path& folder,
                                                           const GitOptions& options,
                                                           std::chrono::milliseconds time_limit) {
  std::vector<std::string> args = read_only_options();
  args.insert(args.end(),
              {"config", "-z", "--get-regexp", R"(^filter\..*\.(clean|smudge|process)$)"});
  TRY_ASSIGN(const std::optional<std::string> listing,
             step_output(run_git(folder, args, options, time_limit)));
  std::vector<std::string> names;
  if (!listing) return names;
  // Entries are "key\nvalue\0"; the key is "filter.<name>.<variable>".
  std::string_view rest = *listing;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    std::string_view entry = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const std::string_view key = entry.substr(0, entry.find('\n'));
    const std::size_t last_dot = key.rfind('.');
    if (!key.starts_with("filter.") || last_dot == std::string_view::npos || last_dot <= 7)
      continue;
    std::string name(key.substr(7, last_dot - 7));
    if (std::find(names.begin(), names.end(), name) == names.end())
      names.push_back(std::move(name));
  }
  return names;
}

// The environment of the read-only steps: no system-wide config (another
// user's choice of programs), no pager, no prompt, no optional index write
// that would contend with the user's own git, and no external diff.
GitOptions probe_options(const GitOptions& options) {
  GitOptions probe = options;
  probe.env.insert_or_assign("GIT_OPTIONAL_LOCKS", "0");
  probe.env.insert_or_assign("GIT_CONFIG_NOSYSTEM", "1");
  probe.env.insert_or_assign("GIT_PAGER", "cat");
  probe.env.insert_or_assign("PAGER", "cat");
  probe.env.insert_or_assign("GIT_EXTERNAL_DIFF", std::nullopt);
  probe.env.insert_or_assign("GIT_ASKPASS", std::nullopt);
  probe.env.insert_or_assign("SSH_ASKPASS", std::nullopt);
  return probe;
}

GitOptions with_no_prompt(const GitOptions& options) {
  GitOptions quiet = options;
  quiet.env.insert_or_assign("GIT_TERMINAL_PROMPT", "0");
  return quiet;
}

// What git wrote on one stream; nothing when the stream could not be read.
std::string stream_bytes(const os::StreamOutcome<os::CappedOutput>& read) {
  return read && *read ? (*read)->bytes : std::string();
}

}  // namespace

base::Result<GitStatus> GitStatusSharing::status(const std::filesystem::path& folder,
                                                 const GitOptions& options) {
  const std::string key = folder.string();
  std::promise<base::Result<GitStatus>> promise;
  std::shared_future<base::Result<GitStatus>> shared;
  {
    std::lock_guard lock(mutex_);
    if (const auto it = in_flight_.find(key); it != in_flight_.end()) {
      shared = it->second;
    } else {
      in_flight_.emplace(key, promise.get_future().share());
    }
  }
  if (shared.valid()) return shared.get();
  base::Result<GitStatus> answer = git_status(folder, options);
  {
    std::lock_guard lock(mutex_);
    in_flight_.erase(key);
  }
  promise.set_value(answer);
  return answer;
}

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

void to_json(nlohmann::ordered_json& json, const GitStatus& status) {
  json = git_status_to_json(status);
}

base::Result<std::string> run_git(const std::filesystem::path& folder,
                                  const std::vector<std::string>& args, const GitOptions& options,
                                  std::chrono::milliseconds time_limit) {
  os::SpawnOptions spawn;
  spawn.argv.reserve(args.size() + 1);
  spawn.argv.push_back("git");
  spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
  spawn.working_dir = folder;
  spawn.env = with_no_prompt(options).env;
  spawn.stdin_mode = os::StdioMode::null;
  spawn.stdout_mode = os::StdioMode::piped;
  spawn.stderr_mode = os::StdioMode::piped;
  // Filters and hooks started by git end with it, also when this program is
  // killed in the middle of a snapshot.
  spawn.end_descendants_with_it = true;
  TRY_ASSIGN(os::Child child, os::spawn(spawn));
  // Whatever git starts (filters, hooks, helpers) ends with it at the limit.
  TRY_ASSIGN(os::KillOnCloseJob job, os::assign_kill_on_close_job(child));
  // Both pipes are read at once, so git never blocks on a full one.
  auto exchanged =
      os::exchange_with_child(child, {.output = child.take_stdout(), .errors = child.take_stderr()},
                              {.time_limit = time_limit});
  // Also after a normal end: nothing git left running outlives the command.
  job.close();
  TRY(exchanged);
  if (exchanged->timed_out()) return base::fail(std::string(kGitTimedOutText));
  if (exchanged->status->success()) return decoded_and_trimmed(stream_bytes(exchanged->output));
  return base::fail(decoded_and_trimmed(stream_bytes(exchanged->errors)));
}

base::Result<GitStatus> git_status(const std::filesystem::path& folder, const GitOptions& options) {
  GitStatus status;
  struct stat info;
  if (::stat(folder.c_str(), &info) != 0) {
    status.error = std::string(kGitFolderMissingText);
    return status;
  }
  const GitOptions probe = probe_options(options);
  const auto limit = options.probe_time_limit;
  std::vector<std::string> read_only = read_only_options();
  auto step = [&](std::initializer_list<std::string> step_args) {
    std::vector<std::string> args = read_only;
    args.insert(args.end(), step_args);
    return step_output(run_git(folder, args, probe, limit));
  };

  TRY_ASSIGN(const std::optional<std::string> version, step({"--version"}));
  if (!version) return status;
  status.available = true;
  TRY_ASSIGN(const std::optional<std::string> inside, step({"rev-parse", "--is-inside-work-tree"}));
  if (inside != "true") return status;
  status.is_repo = true;
  // The repository's attributes may name a filter for any path, and status
  // runs the clean filter on every file whose stat data changed.
  TRY_ASSIGN(const std::vector<std::string> filters, filter_driver_names(folder, probe, limit));
  for (const std::string& name : filters) {
    for (const char* variable : {"clean", "smudge", "process"}) {
      read_only.insert(read_only.end(), {"-c", fmt::format("filter.{}.{}=", name, variable)});
    }
    read_only.insert(read_only.end(), {"-c", fmt::format("filter.{}.required=false", name)});
  }
  TRY_ASSIGN(status.branch, step({"rev-parse", "--abbrev-ref", "HEAD"}));
  TRY_ASSIGN(const std::optional<std::string> changes,
             step({"status", "--porcelain", "--ignore-submodules=all"}));
  std::string_view rest = changes ? std::string_view(*changes) : std::string_view();
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    if (!base::is_blank(rest.substr(0, end))) ++status.dirty;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  TRY_ASSIGN(status.last_commit, step({"log", "-1", "--no-show-signature", "--no-ext-diff",
                                       "--no-textconv", "--format=%s (%cr)"}));
  if (status.last_commit && status.last_commit->empty()) status.last_commit.reset();
  return status;
}

base::Result<GitStatus> git_init(const std::filesystem::path& folder, const GitOptions& options) {
  const auto limit = options.change_time_limit;
  if (!run_git(folder, {"init", "-q", "-b", "main"}, options, limit)) {
    TRY(run_git(folder, {"init", "-q"}, options, limit));
  }
  // Any entry of that name, even a broken link, is the user's and stays.
  struct stat info;
  const auto ignore_file = folder / ".gitignore";
  if (::lstat(ignore_file.c_str(), &info) != 0)
    (void)base::write_file_atomically(ignore_file, kDefaultGitignore);
  return git_status(folder, options);
}

base::Result<GitStatus> git_commit(const std::filesystem::path& folder, std::string_view message,
                                   const GitOptions& options) {
  const auto limit = options.change_time_limit;
  TRY(run_git(folder, {"add", "-A"}, options, limit));
  const std::string text(base::is_blank(message) ? kDefaultSnapshotMessage : message);
  // Nothing to commit, or a hook that refuses, still ends in the status.
  (void)run_git(folder,
                {"-c", "user.name=" + std::string(kSnapshotUserName), "-c",
                 "user.email=" + std::string(kSnapshotUserEmail), "commit", "-q", "-m", text},
                options, limit);
  return git_status(folder, options);
}

}  // namespace zelqa::app

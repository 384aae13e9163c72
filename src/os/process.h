// Child processes started from an argument vector (never a shell string),
// with each standard stream piped, connected to /dev/null or to an open file,
// or inherited.
//
// Every child starts in a process group of its own (so a job can end it with
// everything it started) and gets SIGKILL when this process ends. A `Child`
// that goes away while its process still runs kills and reaps it, so no child
// is ever left unreaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "os/unique_fd.h"

namespace zelqa::os {

enum class StdioMode { null, piped, inherit, file };

struct SpawnOptions {
  // The program and its arguments. A program name without '/' is looked up
  // on the child's PATH.
  std::vector<std::string> argv;
  // The child's working folder; this process's own when absent.
  std::optional<std::filesystem::path> working_dir;
  // Set (value) or removed (nullopt) on top of `environment_snapshot()`.
  std::map<std::string, std::optional<std::string>, std::less<>> env;
  // When set, the child inherits nothing of this process's environment and
  // receives only the values of `env`.
  bool clear_environment = false;
  // A piped stream must be read (or written) or closed by the caller, so the
  // child never blocks on a full pipe.
  StdioMode stdin_mode = StdioMode::null;
  StdioMode stdout_mode = StdioMode::null;
  StdioMode stderr_mode = StdioMode::null;
  // For a stream in `StdioMode::file`: the open descriptor (0 standard input,
  // 1 output, 2 error) the child receives as that stream. The caller keeps it
  // and closes it after `spawn`.
  int stdio_files[3] = {-1, -1, -1};
  // When set, the program runs below a small holder process, which is then
  // the `Child`: everything the program starts stays below the holder, also
  // what moves to a session of its own, and all of it is killed when the
  // program ends or when this process dies, even by SIGKILL. The holder ends
  // with the program's own status and passes SIGTERM, SIGINT and SIGQUIT on.
  bool end_descendants_with_it = false;
};

struct ExitStatus {
  int code = -1;   // -1 when a signal ended it
  int signal = 0;  // the signal that ended it, or 0
  bool success() const { return signal == 0 && code == 0; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills and reaps the process when it was not waited for.
  ~Child();

  pid_t pid() const { return pid_; }

  // The parent's ends of the piped streams; each can be taken once.
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  // Blocks until the process ends and reaps it; later calls give the same status.
  base::Result<ExitStatus> wait();
  // The status when the process has ended (and reaps it), else nullopt.
  base::Result<std::optional<ExitStatus>> try_wait();
  // As `wait`, giving up (nullopt) after `timeout`.
  base::Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds timeout);
  // Sends SIGKILL to the process alone (not its descendants), or, for a
  // child started with `end_descendants_with_it`, ends its whole tree; an
  // ended process is not an error.
  base::Result<void> kill();

 private:
  friend base::Result<Child> spawn(const SpawnOptions& options);
  Child() = default;
  void reap_blocking();

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  std::optional<ExitStatus> status_;
  bool held_ = false;
};

// Starts the child. The error is the operating system's text, e.g. when the
// program does not exist or the working folder cannot be entered.
base::Result<Child> spawn(const SpawnOptions& options);

}  // namespace zelqa::os

#include "os/detail/descendant_holder.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/ascii.h"
#include "os/detail/exec_plan.h"

// The holder runs in a program of its own (holder_main.cpp), started with
// execve right after vfork, so that starting it never copies the starter's
// memory. Past its start it calls only async-signal-safe functions: no
// allocation, no stdio.
namespace zelqa::os::detail {
namespace {

// The holder's death signal: one it waits for, unlike the SIGKILL a plain
// child gets, so that it can still end the tree below it.
constexpr int kParentGone = SIGHUP;

// Writes the decimal digits of `value` at `out`; returns the end.
char* put_number(char* out, long value) {
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  while (count > 0) *out++ = digits[--count];
  return out;
}

// Sends SIGKILL to each process listed in the children file of this
// (single-threaded) process. A list longer than the buffer is cut; the rest
// is found on the next pass.
void kill_listed_children(const char* children_file) {
  const int fd = ::open(children_file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buffer[4096];
  ssize_t got = 0;
  while (got < static_cast<ssize_t>(sizeof buffer)) {
    const ssize_t n = ::read(fd, buffer + got, sizeof buffer - static_cast<std::size_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += n;
  }
  ::close(fd);
  long pid = 0;
  bool in_number = false;
  for (ssize_t i = 0; i < got; ++i) {
    const char c = buffer[i];
    if (base::is_ascii_digit(c)) {
      pid = pid * 10 + (c - '0');
      in_number = true;
    } else {
      // A number cut off by the buffer's end is never used: only a complete
      // one ends in a separator.
      if (in_number && pid > 1) ::kill(static_cast<pid_t>(pid), SIGKILL);
      pid = 0;
      in_number = false;
    }
  }
}

// Kills every process below the holder and reaps them all. Killing a child
// hands its own children to the holder (a subreaper), so the loop goes on
// until no child is left.
void end_everything_below(pid_t self) {
  char children_file[64] = "/proc/self/task/";
  char* end = put_number(children_file + 16, self);
  const char suffix[] = "/children";
  for (const char c : suffix) *end++ = c;
  for (;;) {
    kill_listed_children(children_file);
    int status = 0;
    const pid_t done = ::waitpid(-1, &status, 0);
    if (done < 0 && errno == ECHILD) return;
    if (done < 0 && errno != EINTR) return;
    while (::waitpid(-1, &status, WNOHANG) > 0) {
    }
  }
}

// Ends the holder the way the program ended: the same exit code, or the same
// signal (without a core file of the holder).
[[noreturn]] void end_like(int status) {
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  const int signal = WTERMSIG(status);
  const struct rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);
  struct sigaction fatal {};
  fatal.sa_handler = SIG_DFL;
  ::sigaction(signal, &fatal, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::kill(::getpid(), signal);
  ::_exit(128 + signal);
}

}  // namespace

std::vector<std::string> holder_command(const std::string& holder, pid_t parent, int error_pipe,
                                        const std::vector<std::string>& candidates,
                                        const std::vector<std::string>& argv) {
  std::vector<std::string> command = {holder, std::to_string(parent), std::to_string(error_pipe),
                                      std::to_string(candidates.size())};
  command.insert(command.end(), candidates.begin(), candidates.end());
  command.insert(command.end(), argv.begin(), argv.end());
  return command;
}

std::optional<HolderCommand> parse_holder_command(int argc, char** argv) {
  const auto number = [](const char* text) -> std::optional<long> {
    if (text == nullptr || *text == '\0') return std::nullopt;
    long value = 0;
    for (const char* c = text; *c != '\0'; ++c) {
      if (!base::is_ascii_digit(*c) || value > 1'000'000'000) return std::nullopt;
      value = value * 10 + (*c - '0');
    }
    return value;
  };
  if (argc < 5) return std::nullopt;
  const auto parent = number(argv[1]);
  const auto error_pipe = number(argv[2]);
  const auto count = number(argv[3]);
  // At least one candidate, and a program argument vector after them.
  if (!parent || !error_pipe || !count || *count < 1 || *count > argc - 5) return std::nullopt;
  HolderCommand command{.parent = static_cast<pid_t>(*parent),
                        .error_pipe = static_cast<int>(*error_pipe),
                        .candidates = {},
                        .argv = argv + 4 + *count};
  for (long i = 0; i < *count; ++i) command.candidates.push_back(argv[4 + i]);
  return command;
}

void run_holder(const HolderCommand& command, char* const* envp) noexcept {
  const pid_t parent = command.parent;
  const int error_pipe = command.error_pipe;
  // Waited for, not handled: the death signal, the end of a child, and the
  // requests to stop that the holder passes on to the program.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &default_action, nullptr);  // ignored, ended children would not be waitable
  sigset_t watched;
  sigemptyset(&watched);
  for (const int signal : {SIGCHLD, kParentGone, kHolderEndTree, SIGTERM, SIGINT, SIGQUIT}) sigaddset(&watched, signal);
  ::sigprocmask(SIG_BLOCK, &watched, nullptr);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  ::prctl(PR_SET_PDEATHSIG, kParentGone);
  if (::getppid() != parent) ::_exit(127);

  const pid_t holder = ::getpid();
  // vfork: the holder waits, without copying itself, until the program has
  // run execve or failed to. The program's side calls only what is safe there.
  const pid_t program = ::vfork();
  if (program < 0) report_and_exit(error_pipe, errno);
  if (program == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != holder) ::_exit(127);
    // The pipe closes with the program's exec, which tells the starter that
    // it ran; a failure is written to it.
    if (::fcntl(error_pipe, F_SETFD, FD_CLOEXEC) < 0) report_and_exit(error_pipe, errno);
    exec_candidates(command.candidates, command.argv, envp, error_pipe);
  }

  // The holder keeps none of the program's streams (their end then means the
  // program's tree closed them) nor the error pipe (which the program's exec
  // closes).
  ::syscall(SYS_close_range, 0U, ~0U, 0U);
  for (;;) {
    siginfo_t info;
    const int signal = ::sigwaitinfo(&watched, &info);
    if (signal < 0) continue;  // EINTR
    if (signal == SIGCHLD) {
      int status = 0;
      pid_t done;
      while ((done = ::waitpid(-1, &status, WNOHANG)) > 0) {
        if (done != program) continue;  // an orphan handed to the holder
        end_everything_below(holder);
        end_like(status);
      }
      continue;
    }
    if (::getppid() != parent) {
      end_everything_below(holder);
      ::_exit(128 + kParentGone);
    }
    if (signal == kHolderEndTree) {
      // Killed as a whole: the tree first, then the holder itself, so that
      // the parent sees the same status as for a program killed alone.
      end_everything_below(holder);
      ::kill(holder, SIGKILL);
      ::_exit(128 + SIGKILL);
    }
    ::kill(program, signal);
  }
}

}  // namespace zelqa::os::detail

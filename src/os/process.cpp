#include "os/process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/thread_role.h"
#include "os/child_reaper.h"
#include "os/detail/child_registry.h"
#include "os/detail/descendant_holder.h"
#include "os/detail/exec_plan.h"
#include "os/detail/pidfd.h"
#include "os/detail/spawner_thread.h"
#include "os/environment.h"
#include "os/pipe_io.h"
#include "os/shared_module.h"

namespace zelqa::os {
namespace {

ExitStatus decode_status(int status) {
  ExitStatus result;
  if (WIFEXITED(status)) {
    result.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

// Everything the child needs, prepared before the vfork: until its exec the
// child shares this process's memory while other threads go on, so it makes
// only async-signal-safe calls and allocates nothing.
struct ChildPlan {
  std::vector<const char*> candidates;
  std::vector<char*> argv;
  std::vector<char*> envp;
  const char* working_dir = nullptr;
  int stdio[3] = {-1, -1, -1};  // installed as 0, 1, 2; -1 keeps the inherited one
  int error_pipe = -1;
  pid_t parent = 0;
  bool held = false;
  // For a held child: the holder program and its command line, which names
  // the program's candidates and argument vector.
  const char* holder = nullptr;
  std::vector<char*> holder_argv;
};

[[noreturn]] void exec_child(const ChildPlan& plan) noexcept {
  detail::reset_signal_handlers();
  // Its own process group, so that a job can end it with what it starts.
  ::setpgid(0, 0);
  // Ends the child when the spawner thread (and so this process) ends. If the
  // parent already went before this line, nobody would ever end the child. A
  // holder sets its own death signal, one it waits for.
  if (!plan.held) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != plan.parent) ::_exit(127);
  }

  // Move the sources above 2 first, so that installing one cannot overwrite
  // another that happens to sit on 0, 1 or 2.
  int moved[3] = {-1, -1, -1};
  for (int i = 0; i < 3; ++i) {
    if (plan.stdio[i] < 0) continue;
    moved[i] = ::fcntl(plan.stdio[i], F_DUPFD_CLOEXEC, 3);
    if (moved[i] < 0) detail::report_and_exit(plan.error_pipe, errno);
  }
  for (int i = 0; i < 3; ++i) {
    if (moved[i] >= 0 && ::dup2(moved[i], i) < 0) detail::report_and_exit(plan.error_pipe, errno);
  }
  // Nothing else this process holds open reaches the child, whatever a library
  // opened without close-on-exec.
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);

  if (plan.working_dir != nullptr && ::chdir(plan.working_dir) != 0) {
    detail::report_and_exit(plan.error_pipe, errno);
  }
  if (plan.held) {
    // The holder receives the error pipe open and hands it to the program,
    // whose exec closes it.
    if (::fcntl(plan.error_pipe, F_SETFD, 0) < 0) detail::report_and_exit(plan.error_pipe, errno);
    ::execve(plan.holder, plan.holder_argv.data(), plan.envp.data());
    detail::report_and_exit(plan.error_pipe, errno);
  }
  detail::exec_candidates(plan.candidates, plan.argv.data(), plan.envp.data(), plan.error_pipe);
}

// The holder program, found once: beside the executable once installed, else
// in the build tree.
const std::string& holder_program() {
  static const std::string path =
      find_beside_executable("zelqa-holder", ZELQA_HOLDER_BUILD_PATH).string();
  return path;
}

base::Result<UniqueFd> open_null() {
  UniqueFd fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!fd) return base::fail(base::os_error_text(errno));
  return fd;
}

}  // namespace

base::Result<Child> spawn(const SpawnOptions& options) {
  if (options.argv.empty()) return base::fail("There is no program to start.");
  become_child_subreaper();

  std::vector<std::string> environment;
  if (options.clear_environment) {
    for (const auto& [name, value] : options.env) {
      if (value) environment.push_back(name + "=" + *value);
    }
  } else {
    environment = detail::child_environment(options.env);
  }
  const std::vector<std::string> candidates = detail::program_candidates(options.argv[0], environment);
  const std::string working_dir = options.working_dir ? options.working_dir->string() : "";

  ChildPlan plan;
  for (const std::string& c : candidates) plan.candidates.push_back(c.c_str());
  for (const std::string& a : options.argv) plan.argv.push_back(const_cast<char*>(a.c_str()));
  plan.argv.push_back(nullptr);
  for (std::string& e : environment) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);
  if (options.working_dir) plan.working_dir = working_dir.c_str();
  plan.parent = ::getpid();
  plan.held = options.end_descendants_with_it;

  Child child;
  UniqueFd child_ends[3];
  UniqueFd null_device;
  const StdioMode modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
  UniqueFd* parent_ends[3] = {&child.stdin_, &child.stdout_, &child.stderr_};
  for (int i = 0; i < 3; ++i) {
    switch (modes[i]) {
      case StdioMode::inherit:
        break;
      case StdioMode::file:
        if (options.stdio_files[i] < 0) return base::fail(base::os_error_text(EBADF));
        plan.stdio[i] = options.stdio_files[i];
        break;
      case StdioMode::null:
        if (!null_device) {
          TRY_ASSIGN(null_device, open_null());
        }
        plan.stdio[i] = null_device.get();
        break;
      case StdioMode::piped: {
        TRY_ASSIGN(Pipe pipe, make_pipe());
        if (i == 0) {
          child_ends[i] = std::move(pipe.read_end);
          *parent_ends[i] = std::move(pipe.write_end);
        } else {
          child_ends[i] = std::move(pipe.write_end);
          *parent_ends[i] = std::move(pipe.read_end);
        }
        plan.stdio[i] = child_ends[i].get();
        break;
      }
    }
  }
  TRY_ASSIGN(Pipe error_pipe, make_pipe());
  // Above the standard streams, so that installing them cannot replace it.
  if (error_pipe.write_end.get() <= 2) {
    UniqueFd moved(::fcntl(error_pipe.write_end.get(), F_DUPFD_CLOEXEC, 3));
    if (!moved) return base::fail(base::os_error_text(errno));
    error_pipe.write_end = std::move(moved);
  }
  plan.error_pipe = error_pipe.write_end.get();
  std::vector<std::string> holder_command;
  if (plan.held) {
    if (::access(holder_program().c_str(), X_OK) != 0) {
      return base::fail("The process holder " + holder_program() +
                        " cannot be run: " + base::os_error_text(errno));
    }
    holder_command = detail::holder_command(holder_program(), plan.parent, plan.error_pipe,
                                            candidates, options.argv);
    plan.holder = holder_command.front().c_str();
    for (std::string& argument : holder_command) plan.holder_argv.push_back(argument.data());
    plan.holder_argv.push_back(nullptr);
  }

  pid_t pid = -1;
  int fork_error = 0;
  detail::run_on_spawner_thread([&] {
    std::lock_guard lock(detail::child_registry_mutex());
    // vfork: the child borrows this process's memory until its execve
    // instead of copying it, which costs milliseconds per hundred MB and
    // slows this process afterwards. This thread waits meanwhile; the child
    // calls only what is safe there and never returns.
    pid = ::vfork();
    if (pid == 0) exec_child(plan);
    if (pid < 0) {
      fork_error = errno;
      return;
    }
    detail::track_child_locked(pid, pid);
  });
  if (pid < 0) return base::fail(base::os_error_text(fork_error));

  child.pid_ = pid;
  child.held_ = options.end_descendants_with_it;
  // Also set from this side, so the group exists before anyone signals it;
  // fails harmlessly once the child has already run execve.
  ::setpgid(pid, pid);
  child.pidfd_ = UniqueFd(detail::pidfd_open(pid));
  for (UniqueFd& end : child_ends) end.reset();
  null_device.reset();
  error_pipe.write_end.reset();

  // The error pipe closes unread on a successful execve; otherwise it carries
  // the child's errno.
  if (const int child_error = detail::read_exec_error(error_pipe.read_end.get())) {
    child.reap_blocking();
    return base::fail(base::os_error_text(child_error));
  }
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      status_(std::exchange(other.status_, std::nullopt)),
      held_(other.held_) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    this->~Child();
    new (this) Child(std::move(other));
  }
  return *this;
}

Child::~Child() {
  if (pid_ <= 0 || status_) return;
  (void)kill();
  reap_blocking();
}

void Child::reap_blocking() {
  if (status_) return;
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(pid_, &status, 0);
  } while (done < 0 && errno == EINTR);
  // ECHILD means something else took the status; the process is gone either way.
  status_ = done == pid_ ? decode_status(status) : ExitStatus{};
  detail::untrack_child(pid_);
}

base::Result<ExitStatus> Child::wait() {
  base::assert_not_window_thread();
  ZELQA_ASSERT(pid_ > 0, "wait on a moved-from child");
  if (!status_) {
    int status = 0;
    pid_t done;
    do {
      done = ::waitpid(pid_, &status, 0);
    } while (done < 0 && errno == EINTR);
    if (done < 0) return base::fail(base::os_error_text(errno));
    status_ = decode_status(status);
    detail::untrack_child(pid_);
  }
  return *status_;
}

base::Result<std::optional<ExitStatus>> Child::try_wait() {
  ZELQA_ASSERT(pid_ > 0, "wait on a moved-from child");
  if (!status_) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done < 0) return base::fail(base::os_error_text(errno));
    if (done == 0) return std::optional<ExitStatus>();
    status_ = decode_status(status);
    detail::untrack_child(pid_);
  }
  return status_;
}

base::Result<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds timeout) {
  base::assert_not_window_thread();
  ZELQA_ASSERT(pid_ > 0, "wait on a moved-from child");
  if (status_) return status_;
  if (pidfd_) {
    // The pidfd turns readable when the process ends.
    pollfd entry{pidfd_.get(), POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      const int n = ::poll(&entry, 1, static_cast<int>(std::max<long>(left.count(), 0)));
      if (n > 0) break;
      if (n == 0) return try_wait();
      if (errno != EINTR) return base::fail(base::os_error_text(errno));
    }
    TRY_ASSIGN(ExitStatus status, wait());
    return std::optional<ExitStatus>(status);
  }
  // Without pidfds (kernels before 5.3): look every few milliseconds.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    TRY_ASSIGN(auto status, try_wait());
    if (status || std::chrono::steady_clock::now() >= deadline) return status;
    ::usleep(5000);
  }
}

base::Result<void> Child::kill() {
  ZELQA_ASSERT(pid_ > 0, "kill of a moved-from child");
  if (status_) return base::ok();
  // A holder SIGKILLed would leave the program's own children behind; asked,
  // it ends the whole tree and then itself. Through the pidfd the signal
  // cannot reach a process that reused the pid.
  const int signal = held_ ? detail::kHolderEndTree : SIGKILL;
  const int rc = pidfd_ ? detail::pidfd_send_signal(pidfd_.get(), signal) : ::kill(pid_, signal);
  if (rc != 0 && errno != ESRCH) return base::fail(base::os_error_text(errno));
  return base::ok();
}

}  // namespace zelqa::os

#include "os/opener.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "os/child_reaper.h"
#include "os/detail/child_registry.h"
#include "os/detail/exec_plan.h"
#include "os/detail/spawner_thread.h"
#include "os/environment.h"
#include "os/pipe_io.h"
#include "os/unique_fd.h"

namespace zelqa::os {
namespace {

using detail::EnvOverrides;

// Everything the child uses, prepared before the vfork: the child shares this
// process's memory until its exec while other threads go on, so it only makes
// async-signal-safe calls.
struct LaunchPlan {
  std::vector<const char*> candidates;
  std::vector<char*> argv;
  std::vector<char*> envp;
  int null_device = -1;
  int error_pipe = -1;
};

[[noreturn]] void exec_detached(const LaunchPlan& plan) noexcept {
  // A session of its own: no terminal hang-up and no signal sent to this
  // program's process group reaches the handler or what it starts.
  ::setsid();
  detail::reset_signal_handlers();
  for (int fd = 0; fd < 3; ++fd) {
    if (::dup2(plan.null_device, fd) < 0) detail::report_and_exit(plan.error_pipe, errno);
  }
  // Nothing this process holds open reaches the handler; the error pipe
  // closes on a successful exec, which tells the parent it started.
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  detail::exec_candidates(plan.candidates, plan.argv.data(), plan.envp.data(), plan.error_pipe);
}

}  // namespace

base::Result<void> launch_detached(const std::vector<std::string>& argv, const EnvOverrides& env) {
  if (argv.empty()) return base::fail("There is no program to start.");
  // Orphans come back to this process; the reaper must be there to collect them.
  become_child_subreaper();

  std::vector<std::string> environment = detail::child_environment(env);
  const std::vector<std::string> candidates = detail::program_candidates(argv[0], environment);
  LaunchPlan plan;
  for (const std::string& c : candidates) plan.candidates.push_back(c.c_str());
  std::vector<std::string> args = argv;
  for (std::string& a : args) plan.argv.push_back(a.data());
  plan.argv.push_back(nullptr);
  for (std::string& e : environment) plan.envp.push_back(e.data());
  plan.envp.push_back(nullptr);

  UniqueFd null_device(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null_device) return base::fail(base::os_error_text(errno));
  plan.null_device = null_device.get();
  TRY_ASSIGN(Pipe error_pipe, make_pipe());
  plan.error_pipe = error_pipe.write_end.get();

  // vfork, as every child of this process starts (see process.cpp), on the
  // spawner thread, where every signal is blocked: no handler of this process
  // can run in the child while it borrows this process's memory.
  pid_t pid = -1;
  int fork_error = 0;
  detail::run_on_spawner_thread([&] {
    pid = ::vfork();
    if (pid == 0) exec_detached(plan);
    if (pid < 0) fork_error = errno;
  });
  if (pid < 0) return base::fail(base::os_error_text(fork_error));
  error_pipe.write_end.reset();
  null_device.reset();

  // The pipe closes unread when the exec succeeded; otherwise it carries errno.
  if (const int child_error = detail::read_exec_error(error_pipe.read_end.get())) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return base::fail(base::os_error_text(child_error));
  }
  // Nobody waits for the handler: its session is recorded as one of ours, so
  // the orphan reaper collects it whenever it ends.
  {
    std::lock_guard lock(detail::child_registry_mutex());
    detail::track_child_locked(pid, pid);
  }
  detail::untrack_child(pid);
  return base::ok();
}

DesktopOpener::DesktopOpener(DesktopOpenerOptions options) : options_(std::move(options)) {}

base::Result<void> DesktopOpener::open_path(std::string_view path) { return open_item(path); }

base::Result<void> DesktopOpener::open_url(std::string_view url) { return open_item(url); }

base::Result<void> DesktopOpener::open_item(std::string_view item) {
  return launch_detached({options_.program, std::string(item)}, options_.env);
}

std::shared_ptr<Opener> desktop_opener() {
  static const std::shared_ptr<Opener> opener = std::make_shared<DesktopOpener>();
  return opener;
}

}  // namespace zelqa::os

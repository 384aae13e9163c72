#include "os/kill_on_close_job.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "os/detail/pidfd.h"
#include "os/process_tree.h"

namespace zelqa::os {
namespace {

constexpr std::chrono::milliseconds kEndWait{5000};

// A pidfd turns readable once its process has ended.
bool has_ended(int pidfd) {
  pollfd entry{pidfd, POLLIN, 0};
  return ::poll(&entry, 1, 0) > 0;
}

}  // namespace

KillOnCloseJob& KillOnCloseJob::operator=(KillOnCloseJob&& other) noexcept {
  if (this != &other) {
    close();
    member_ = std::exchange(other.member_, -1);
    group_ = std::exchange(other.group_, -1);
    pidfd_ = std::move(other.pidfd_);
  }
  return *this;
}

void KillOnCloseJob::close() {
  if (member_ <= 0) return;
  std::vector<pid_t> roots;
  // Once the member has ended its number may belong to someone else; only
  // its process group (whose number stays reserved while it has members)
  // still leads to what it started.
  if (!has_ended(pidfd_.get())) {
    detail::pidfd_send_signal(pidfd_.get(), SIGSTOP);
    roots.push_back(member_);
  }
  std::vector<pid_t> groups;
  if (group_ > 0) groups.push_back(group_);
  const std::vector<pid_t> killed = kill_processes_and_descendants(roots, groups);
  detail::pidfd_send_signal(pidfd_.get(), SIGKILL);
  // What the job ran is gone when this returns, as far as a killed process
  // can be waited for.
  wait_until_ended(killed, kEndWait);
  member_ = -1;
  group_ = -1;
  pidfd_.reset();
}

base::Result<KillOnCloseJob> assign_kill_on_close_job(const Child& child) {
  KillOnCloseJob job;
  job.pidfd_ = UniqueFd(detail::pidfd_open(child.pid()));
  if (!job.pidfd_) return base::fail(base::os_error_text(errno));
  job.member_ = child.pid();
  // `spawn` makes every child the leader of its own group.
  if (::getpgid(child.pid()) == child.pid()) job.group_ = child.pid();
  return job;
}

}  // namespace zelqa::os

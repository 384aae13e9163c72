// A kill-on-close job: this platform's stand-in for a job object whose only
// limit is "kill on job close". While the job is open its child runs; closing
// it (at the latest when the job goes away) kills the child, its process
// group and every descendant, also those that moved to a group or session of
// their own. If this process itself dies, the child gets SIGKILL through its
// parent-death signal.
#pragma once

#include <sys/types.h>

#include <utility>

#include "base/result.h"
#include "os/process.h"
#include "os/unique_fd.h"

namespace zelqa::os {

class KillOnCloseJob {
 public:
  KillOnCloseJob(KillOnCloseJob&& other) noexcept
      : member_(std::exchange(other.member_, -1)),
        group_(std::exchange(other.group_, -1)),
        pidfd_(std::move(other.pidfd_)) {}
  KillOnCloseJob& operator=(KillOnCloseJob&& other) noexcept;
  KillOnCloseJob(const KillOnCloseJob&) = delete;
  KillOnCloseJob& operator=(const KillOnCloseJob&) = delete;
  ~KillOnCloseJob() { close(); }

  // Kills every process of the job and waits, at most 5 s, until they have
  // ended; later calls do nothing.
  void close();
  bool is_open() const { return member_ > 0; }

 private:
  friend base::Result<KillOnCloseJob> assign_kill_on_close_job(const Child& child);
  KillOnCloseJob() = default;

  pid_t member_ = -1;
  pid_t group_ = -1;  // the member's own process group, or -1
  UniqueFd pidfd_;    // tells whether `member_` is still the same process
};

// Puts a spawned child in a new job. The caller keeps the job for as long as
// the child may run; on an error it must end the child itself.
base::Result<KillOnCloseJob> assign_kill_on_close_job(const Child& child);

}  // namespace zelqa::os

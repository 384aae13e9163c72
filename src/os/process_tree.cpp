/*
 * Ends whole process trees by freezing them before killing. Repeated scans of the process table
 * collect and stop descendants until a scan finds nobody new or the pass limit is reached, and
 * only then is SIGKILL sent. Waiting for the processes to end is a separate step, done through
 * pidfds.
 */
#include "os/process_tree.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "base/thread_role.h"
#include "os/detail/child_registry.h"
#include "os/detail/pidfd.h"
#include "os/detail/process_table.h"
#include "os/unique_fd.h"

namespace zelqa::os {
namespace {

// Each pass stops what it found; a process found in no new pass means the set
// is closed. Forks are fast but bounded by the stopped parents, so a few
// passes suffice; the bound only guards against a pathological fork storm.
constexpr int kMaxPasses = 32;

}  // namespace

std::vector<pid_t> kill_processes_and_descendants(std::span<const pid_t> roots,
                                                  std::span<const pid_t> groups) {
  const pid_t self = ::getpid();
  std::set<pid_t> targets;
  const std::set<pid_t> group_set(groups.begin(), groups.end());
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    const auto table = detail::process_table();
    std::multimap<pid_t, pid_t> children;
    std::vector<pid_t> queue(roots.begin(), roots.end());
    for (const detail::ProcessEntry& entry : table) {
      children.emplace(entry.parent, entry.pid);
      if (group_set.contains(entry.group)) queue.push_back(entry.pid);
    }
    // Processes stopped earlier are starting points too, so their children are still found when
    // the link up to a root has gone.
    queue.insert(queue.end(), targets.begin(), targets.end());
    std::set<pid_t> found;
    while (!queue.empty()) {
      const pid_t pid = queue.back();
      queue.pop_back();
      // The insert also ends the walk at a pid already seen, such as a root that is another root's
      // child. Skipping this process keeps its other children out of the walk.
      if (pid <= 1 || pid == self || !found.insert(pid).second) continue;
      auto [first, last] = children.equal_range(pid);
      for (auto it = first; it != last; ++it) queue.push_back(it->second);
    }
    // With targets {40} and found {40, 41}, only 41 is fresh. Both sets are sorted, as
    // set_difference requires.
    std::vector<pid_t> fresh;
    std::ranges::set_difference(found, targets, std::back_inserter(fresh));
    if (fresh.empty()) break;
    // A stopped process can't fork, and while it lives its children keep it as parent, so the next
    // scan can reach them.
    for (pid_t pid : fresh) {
      ::kill(pid, SIGSTOP);
      targets.insert(pid);
    }
  }
  // SIGKILL also ends a stopped process, so no SIGCONT is needed.
  for (pid_t pid : targets) ::kill(pid, SIGKILL);
  for (pid_t group : groups) ::kill(-group, SIGKILL);
  std::vector<pid_t> killed(targets.begin(), targets.end());
  detail::note_killed(killed);
  return killed;
}

bool wait_until_ended(std::span<const pid_t> pids, std::chrono::milliseconds limit) {
  base::assert_not_window_thread();
  // Owns the descriptors that the poll entries name by number; erasing an entry leaves its pidfd
  // open until return.
  std::vector<UniqueFd> handles;
  std::vector<pollfd> waiting;
  for (const pid_t pid : pids) {
    UniqueFd handle(detail::pidfd_open(pid));
    if (!handle) continue;  // gone already
    waiting.push_back({handle.get(), POLLIN, 0});
    handles.push_back(std::move(handle));
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!waiting.empty()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // A negative timeout would make poll wait forever: 30 ms past the deadline, -30 becomes 0 and
    // poll only checks.
    const int ready = ::poll(waiting.data(), waiting.size(), static_cast<int>(std::max<long long>(left, 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    // A pidfd turns readable once its process has ended.
    std::erase_if(waiting, [](const pollfd& entry) { return entry.revents != 0; });
  }
  return true;
}

base::Result<void> kill_process_tree(pid_t pid) {
  // The walk would silently skip these pids, so they are refused here with an error.
  if (pid <= 1 || pid == ::getpid()) return base::fail(base::os_error_text(EPERM));
  // Signal 0 delivers nothing and only tests whether the pid exists.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return base::fail(base::os_error_text(ESRCH));
  const pid_t roots[] = {pid};
  kill_processes_and_descendants(roots, {});
  return base::ok();
}

}  // namespace zelqa::os

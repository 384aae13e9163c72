#include "os/child_reaper.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "os/detail/child_registry.h"
#include "os/detail/process_table.h"

namespace zelqa::os {
namespace detail {
namespace {

// How often the reaper looks for ended orphans when nothing wakes it sooner.
constexpr auto kReapInterval = std::chrono::milliseconds(500);
// Reading all of /proc is only worth it when some child has ended; this many
// idle intervals pass before a scan anyway, to forget emptied groups.
constexpr int kIdleIntervalsPerScan = 120;

// Whether any child of this process has ended and waits to be reaped; asks
// the kernel without reaping it.
bool some_child_ended() {
  siginfo_t info{};
  return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

struct Registry {
  std::mutex mutex;
  std::set<pid_t> owned;        // reaped by their `Child`
  std::set<pid_t> groups;       // process groups that `spawn` created
  std::set<pid_t> killed;       // ended by a job or tree kill
  std::condition_variable wake;
  bool wake_requested = false;
};

Registry& registry() {
  // Never destroyed: the reaper thread may still run while statics go away.
  static Registry* instance = new Registry;
  return *instance;
}

// One pass, with the registry mutex held: reap zombies that are our children,
// owned by no `Child`, and known to come from our own process trees.
void reap_pass_locked(Registry& r) {
  const pid_t self = ::getpid();
  const auto table = process_table();
  std::set<pid_t> live_groups;
  for (const ProcessEntry& entry : table) {
    live_groups.insert(entry.group);
    if (entry.parent != self || entry.state != 'Z') continue;
    if (r.owned.contains(entry.pid)) continue;
    if (!r.groups.contains(entry.group) && !r.killed.contains(entry.pid)) continue;
    int status = 0;
    const pid_t reaped = ::waitpid(entry.pid, &status, WNOHANG);
    // A killed process whose main thread has ended shows as a zombie while
    // its other threads are still ending, and can be waited for only after
    // them: it stays known for the pass its end triggers.
    if (reaped == entry.pid || (reaped < 0 && errno == ECHILD)) r.killed.erase(entry.pid);
  }
  // A group with no member left can have its number reused by an unrelated
  // process group; forget it.
  std::erase_if(r.groups, [&](pid_t group) { return !live_groups.contains(group); });
  std::erase_if(r.killed, [&](pid_t pid) {
    return std::none_of(table.begin(), table.end(),
                        [&](const ProcessEntry& entry) { return entry.pid == pid; });
  });
}

void reaper_loop() {
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  int idle = 0;
  for (;;) {
    r.wake.wait_for(lock, kReapInterval, [&] { return r.wake_requested; });
    const bool woken = std::exchange(r.wake_requested, false);
    if (r.groups.empty() && r.killed.empty()) continue;
    if (!woken && !some_child_ended() && ++idle < kIdleIntervalsPerScan) continue;
    idle = 0;
    reap_pass_locked(r);
  }
}

}  // namespace

std::mutex& child_registry_mutex() { return registry().mutex; }

void track_child_locked(pid_t pid, pid_t group) {
  Registry& r = registry();
  r.owned.insert(pid);
  r.groups.insert(group);
}

void untrack_child(pid_t pid) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  r.owned.erase(pid);
}

void note_killed(std::span<const pid_t> pids) {
  Registry& r = registry();
  {
    std::lock_guard lock(r.mutex);
    r.killed.insert(pids.begin(), pids.end());
    r.wake_requested = true;
  }
  r.wake.notify_all();
}

}  // namespace detail

void become_child_subreaper() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::thread(detail::reaper_loop).detach();
  });
}

void reap_orphans_now() {
  detail::Registry& r = detail::registry();
  std::lock_guard lock(r.mutex);
  detail::reap_pass_locked(r);
}

}  // namespace zelqa::os

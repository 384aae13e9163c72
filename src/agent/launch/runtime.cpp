/*
 * Holds what the launch, the stop and the watching threads share about one agent: its status, the
 * process and job slots, and a count of live watchers. A new process is put in its slot and then
 * claims the status by pid; its threads wait on a release token that is stopped once another claim
 * or a replaced status ends that ownership. Log lines go to the file first, then into the bounded
 * status log, and an event then carries a fresh snapshot of the status.
 */
#include "agent/launch/runtime.h"

#include <utility>

#include "app/trace_log.h"
#include "base/atomic_file.h"
#include "base/thread_role.h"
#include "base/uuid.h"
#include "os/owner_only_file.h"

namespace zelqa::agent::launch {
namespace {

constexpr const char* kDshLogFileName = "dsh.log";

// Drops from the front, so the newest kDshStatusLogLines lines stay in order; a push onto a full
// log erases one line, the oldest.
void push_log_line(records::DshStatus& status, std::string_view line) {
  status.log.emplace_back(line);
  if (status.log.size() > kDshStatusLogLines) {
    status.log.erase(
        status.log.begin(),
        status.log.begin() + static_cast<std::ptrdiff_t>(status.log.size() - kDshStatusLogLines));
  }
}

void write_log_file(const app::AppPaths& paths, std::string_view line) {
  // One write per record: several threads append without a common lock.
  // Owner-only: the agent announces its secret address here.
  std::string record(line);
  record += '\n';
  // A failed write is ignored: the line is then missing from the file, but the callers still go on
  // to the status log.
  static_cast<void>(base::append_entry(paths.logs / kDshLogFileName, record, {.mode = 0600}));
}

}  // namespace

DshRuntime::DshRuntime(DshWatchTimings timings, std::shared_ptr<base::Clock> clock)
    : recovery_token_(base::new_uuid_text()),
      memory_token_(base::new_uuid_text()),
      timings_(timings),
      clock_(std::move(clock)) {}

records::DshStatus DshRuntime::status() const {
  std::lock_guard lock(status_mutex_);
  return status_.status;
}

std::string DshRuntime::state() const {
  std::lock_guard lock(status_mutex_);
  return status_.status.state;
}

void DshRuntime::replace_status(records::DshStatus status) {
  // Filled under the lock but stopped after it: request_stop runs registered callbacks on this
  // thread, and one that asked for the status would block on status_mutex_. A source without a
  // state makes request_stop do nothing.
  std::stop_source wake(std::nostopstate);
  std::stop_source released(std::nostopstate);
  {
    std::lock_guard lock(status_mutex_);
    status_.status = std::move(status);
    // Judges by the new state, so the assignment must come first.
    wake = readiness_wake_locked();
    released = release_owner_locked();
  }
  wake.request_stop();
  released.request_stop();
}

void DshRuntime::claim_status(pid_t pid) {
  std::stop_source released(std::nostopstate);
  {
    std::lock_guard lock(status_mutex_);
    // A repeated claim by the same pid keeps the source, so tokens already handed out stay live.
    if (status_.owner == pid) return;
    // The release clears the owner, so it has to precede the new pid.
    released = release_owner_locked();
    status_.owner = pid;
    owner_released_ = std::stop_source();
  }
  released.request_stop();
}

bool DshRuntime::status_belongs_to(pid_t pid) const {
  std::lock_guard lock(status_mutex_);
  return status_.owner == pid;
}

std::stop_token DshRuntime::release_token(pid_t pid) const {
  {
    std::lock_guard lock(status_mutex_);
    if (status_.owner == pid) return owner_released_.get_token();
  }
  // A pid that does not own the status gets a token already stopped, so a late thread does not
  // wait for a release that has passed.
  std::stop_source released;
  released.request_stop();
  return released.get_token();
}

bool DshRuntime::wait_while_starting(base::Clock::Duration limit) {
  std::stop_token left;
  {
    std::lock_guard lock(status_mutex_);
    if (status_.status.state != kDshStarting) return true;
    // Made under the lock that checked the state, so no change slips in between; a stopped source
    // stays stopped, hence a new one for each wait.
    starting_left_ = std::stop_source();
    left = starting_left_.get_token();
  }
  // A change made before the sleep begins has already requested the stop,
  // and the sleep then returns at once.
  clock_->sleep_for(limit, std::move(left));
  // The state decides, not how the sleep ended.
  return state() != kDshStarting;
}

// Call with status_mutex_ held. The returned copy shares its stop state with starting_left_, so
// stopping it wakes the waiter.
std::stop_source DshRuntime::readiness_wake_locked() const {
  if (status_.status.state == kDshStarting) return std::stop_source(std::nostopstate);
  return starting_left_;
}

// Call with status_mutex_ held, and stop the returned source after unlocking; until then the
// former owner's threads are not woken.
std::stop_source DshRuntime::release_owner_locked() {
  status_.owner.reset();
  return std::exchange(owner_released_, std::stop_source(std::nostopstate));
}

std::optional<os::Child> DshRuntime::put_process(os::Child child) {
  return process_.exchange(std::move(child));
}

std::optional<os::Child> DshRuntime::take_process() { return process_.exchange(std::nullopt); }

bool DshRuntime::holds_process(pid_t pid) {
  return process_.with(
      [&](const std::optional<os::Child>& child) { return child && child->pid() == pid; });
}

std::optional<os::KillOnCloseJob> DshRuntime::put_job(os::KillOnCloseJob job) {
  return job_.exchange(std::move(job));
}

std::optional<os::KillOnCloseJob> DshRuntime::take_job() { return job_.exchange(std::nullopt); }

void DshRuntime::watcher_started() {
  std::lock_guard lock(watchers_mutex_);
  ++watchers_;
}

void DshRuntime::watcher_ended() {
  {
    std::lock_guard lock(watchers_mutex_);
    --watchers_;
  }
  watchers_changed_.notify_all();
}

bool DshRuntime::wait_for_watchers(std::chrono::milliseconds limit) const {
  base::assert_not_window_thread();
  std::unique_lock lock(watchers_mutex_);
  return watchers_changed_.wait_for(lock, limit, [&] { return watchers_ == 0; });
}

std::shared_ptr<DshRuntime> new_dsh_runtime(DshWatchTimings timings,
                                            std::shared_ptr<base::Clock> clock) {
  // The aliasing constructor with an empty owner gives a pointer that never deletes the system
  // clock's single instance.
  if (!clock)
    clock = std::shared_ptr<base::Clock>(std::shared_ptr<void>(), &base::SystemClock::instance());
  return std::make_shared<DshRuntime>(timings, std::move(clock));
}

records::DshStatus read_dsh_status(const DshRuntime& runtime) { return runtime.status(); }

nlohmann::ordered_json dsh_status_json(const DshRuntime& runtime,
                                       const records::DshStatus& status) {
  return records::dsh_status_json(status, runtime.clock().monotonic_now());
}

void emit_dsh_status(const DshRuntime& runtime, shell::WindowShell& shell) {
  const records::DshStatus status = runtime.status();
  // `type` first, as in every payload of the event "event"; the status keeps its record order.
  nlohmann::ordered_json payload{{"type", "dsh"}, {"status", dsh_status_json(runtime, status)}};
  shell.emit(shell::kAllViews, "event", std::move(payload));
}

void append_dsh_log(DshRuntime& runtime, shell::WindowShell& shell, const app::AppPaths& paths,
                    std::string_view line) {
  write_log_file(paths, line);
  runtime.update_status([&](records::DshStatus& status) { push_log_line(status, line); });
  emit_dsh_status(runtime, shell);
}

void append_dsh_log_of(DshRuntime& runtime, pid_t pid, shell::WindowShell& shell,
                       const app::AppPaths& paths, std::string_view line) {
  if (!runtime.status_belongs_to(pid)) return;
  write_log_file(paths, line);
  // Ownership can change during the file write; the line then stays in the file, but neither the
  // status nor an event carries it.
  if (runtime.update_status_of(pid,
                               [&](records::DshStatus& status) { push_log_line(status, line); })) {
    emit_dsh_status(runtime, shell);
  }
}

void make_dsh_logs_owner_only(const app::AppPaths& paths) {
  static_cast<void>(os::make_owner_only(paths.logs / kDshLogFileName));
  static_cast<void>(os::make_owner_only(paths.logs / app::kTraceLogFileName));
}

}  // namespace zelqa::agent::launch

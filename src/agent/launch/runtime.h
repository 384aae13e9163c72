// The agent shell's one shared record in the running program: the status the
// front end sees, the agent process and the job that holds its tree, the
// launch lock, and the two management tokens that the program and the
// agent's extensions share. Also how a status change reaches the front end
// and how the agent log is kept.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "app/paths.h"
#include "base/clock.h"
#include "base/shared_value.h"
#include "os/kill_on_close_job.h"
#include "os/process.h"
#include "records/dsh_status.h"
#include "shell/window_shell.h"

namespace zelqa::agent::launch {

inline constexpr const char* kDshStarting = "starting";
inline constexpr const char* kDshStopped = "stopped";
// The status keeps the newest lines of the agent log, so that events and
// answers stay small; "dsh.log" keeps them all.
inline constexpr std::size_t kDshStatusLogLines = 400;

// The waits of the threads that watch an agent process.
struct DshWatchTimings {
  // How long an announcement waits for the guard file to hold the nonce;
  // the file is read again at each change in its folder.
  std::chrono::milliseconds guard_limit{5000};
  // How often the exit watcher asks whether the process has ended.
  std::chrono::milliseconds exit_poll_interval{500};
};

// Shared by reference counting. Every member but the tokens sits behind a
// lock of its own; no two of them are ever held at once.
class DshRuntime {
 public:
  DshRuntime(DshWatchTimings timings, std::shared_ptr<base::Clock> clock);
  DshRuntime(const DshRuntime&) = delete;
  DshRuntime& operator=(const DshRuntime&) = delete;

  // Random version-4 UUIDs made with the runtime; the same on every launch of one run.
  const std::string& recovery_management_token() const { return recovery_token_; }
  const std::string& memory_management_token() const { return memory_token_; }

  const DshWatchTimings& timings() const { return timings_; }
  base::Clock& clock() const { return *clock_; }

  // A copy of the status.
  records::DshStatus status() const;
  std::string state() const;
  // Changes the status under its lock.
  template <class Change>
  void update_status(Change&& change) {
    std::stop_source wake(std::nostopstate);
    {
      std::lock_guard lock(status_mutex_);
      change(status_.status);
      wake = readiness_wake_locked();
    }
    wake.request_stop();
  }
  // Replaces the whole status, which then belongs to no process.
  void replace_status(records::DshStatus status);
  // From now on the status belongs to the agent process `pid`: its watching
  // threads may change it until a stop or a new status takes it back.
  void claim_status(pid_t pid);
  // Changes the status and, in the same step, stops it from belonging to any
  // process, so that no watching thread changes it in between.
  template <class Change>
  void release_status(Change&& change) {
    std::stop_source wake(std::nostopstate);
    std::stop_source released(std::nostopstate);
    {
      std::lock_guard lock(status_mutex_);
      change(status_.status);
      wake = readiness_wake_locked();
      released = release_owner_locked();
    }
    wake.request_stop();
    released.request_stop();
  }
  bool status_belongs_to(pid_t pid) const;
  // Stopped once the status no longer belongs to `pid` (at once when it does
  // not now): a watching thread's wait ends with it.
  std::stop_token release_token(pid_t pid) const;
  // Changes the status only while it belongs to `pid`; true when it did.
  template <class Change>
  bool update_status_of(pid_t pid, Change&& change) {
    std::stop_source wake(std::nostopstate);
    {
      std::lock_guard lock(status_mutex_);
      if (status_.owner != pid) return false;
      change(status_.status);
      wake = readiness_wake_locked();
    }
    wake.request_stop();
    return true;
  }
  // Waits, at most `limit` on the runtime's clock, while the state is
  // "starting"; every change of the status that ends "starting" ends the
  // wait at once. True when the state is no longer "starting".
  bool wait_while_starting(base::Clock::Duration limit);

  // The process slot. Putting a process in hands back the one that was
  // there, for the caller to drop outside the lock.
  std::optional<os::Child> put_process(os::Child child);
  std::optional<os::Child> take_process();
  // True when the slot holds the process `pid`.
  bool holds_process(pid_t pid);
  // Runs `action` on the slot under its lock; for the exit watcher, which
  // asks and takes out in one step.
  template <class Action>
  decltype(auto) with_process_slot(Action&& action) {
    return process_.with(std::forward<Action>(action));
  }

  // The job slot, in the same way.
  std::optional<os::KillOnCloseJob> put_job(os::KillOnCloseJob job);
  std::optional<os::KillOnCloseJob> take_job();

  // Held by a whole launch and by every stop, so that they never interleave.
  std::mutex& launch_lock() { return launch_mutex_; }

  // The watching threads count themselves in and out, so that whoever must
  // outlive them (the window shell they emit through) can wait for them.
  void watcher_started();
  void watcher_ended();
  // True once no watching thread runs, waiting at most `limit`.
  bool wait_for_watchers(std::chrono::milliseconds limit) const;

 private:
  struct OwnedStatus {
    records::DshStatus status;
    std::optional<pid_t> owner;
  };

  // Under the status lock: the readiness wait to wake once the state is no
  // longer "starting", and the owner's release to signal (both requested
  // after the lock is released).
  std::stop_source readiness_wake_locked() const;
  std::stop_source release_owner_locked();

  const std::string recovery_token_;
  const std::string memory_token_;
  const DshWatchTimings timings_;
  const std::shared_ptr<base::Clock> clock_;

  mutable std::mutex status_mutex_;
  OwnedStatus status_;
  std::stop_source starting_left_{std::nostopstate};
  std::stop_source owner_released_{std::nostopstate};
  base::SharedValue<std::optional<os::Child>> process_;
  base::SharedValue<std::optional<os::KillOnCloseJob>> job_;
  std::mutex launch_mutex_;
  mutable std::mutex watchers_mutex_;
  mutable std::condition_variable watchers_changed_;
  int watchers_ = 0;
};

// A runtime that has not started: "stopped", an empty log, no process.
std::shared_ptr<DshRuntime> new_dsh_runtime(DshWatchTimings timings = {},
                                            std::shared_ptr<base::Clock> clock = nullptr);

// A copy of the status, taken under its lock.
records::DshStatus read_dsh_status(const DshRuntime& runtime);
// The status's JSON form, with `elapsedMs` as of now on the runtime's clock.
nlohmann::ordered_json dsh_status_json(const DshRuntime& runtime, const records::DshStatus& status);

// Sends the event "event" with {"status": ..., "type": "dsh"} to every view,
// carrying the status as it is when sent.
void emit_dsh_status(const DshRuntime& runtime, shell::WindowShell& shell);

// Appends `line` and a line feed to "dsh.log" in the account's logs (a
// failure is ignored), adds it to the status's log (keeping the newest
// `kDshStatusLogLines`), and emits the status.
void append_dsh_log(DshRuntime& runtime, shell::WindowShell& shell, const app::AppPaths& paths,
                    std::string_view line);
// As `append_dsh_log` for a line of the agent process `pid`: dropped unless
// the status still belongs to that process.
void append_dsh_log_of(DshRuntime& runtime, pid_t pid, shell::WindowShell& shell,
                       const app::AppPaths& paths, std::string_view line);

// The agent's announced address is a secret of this account (whoever asks it
// gets the cookie of the agent's RPC), and both "dsh.log" (the announcing
// line) and "trace.log" (the agent view's page loads) come to hold it. Makes
// both owner-only, before an agent starts; a failure is ignored, as every
// failure of the logs.
void make_dsh_logs_owner_only(const app::AppPaths& paths);

}  // namespace zelqa::agent::launch

#include "agent/launch/dsh_watch.h"

#include <fmt/format.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <stop_token>
#include <thread>
#include <utility>

#include "base/read_file.h"
#include "base/utf8.h"
#include "os/child_channel.h"
#include "os/child_output.h"
#include "os/folder_watch.h"

namespace zelqa::agent::launch {
namespace {

constexpr std::chrono::milliseconds kGuardRereadWithoutWatch{100};
// How long the exit watcher waits for the end of a process whose outputs
// have both closed (the slot is held meanwhile); one that lives on without
// them is then watched at the usual pace.
constexpr std::chrono::milliseconds kEndAfterOutputsClose{100};
// How long, after the agent's end, the readers may still take with what it
// wrote before it (an address being checked against the guard file), unless
// the watch's rounds are longer: only a process of its own still holding the
// outputs open makes the end wait this long.
constexpr std::chrono::seconds kReadersAfterEnd{3};

// The ends of one agent process's two outputs: stopped once both readers
// have ended (their pipes closed, which most often means the process ended,
// and every line before has been handled).
struct OutputEnds {
  std::atomic<int> reading{2};
  std::stop_source all_read;
};

// What every thread of one agent process is given.
struct Watch {
  std::shared_ptr<DshRuntime> runtime;
  shell::WindowShell* shell;
  app::AppPaths paths;
  std::filesystem::path guard_file;
  std::string guard_nonce;
  pid_t pid;
  std::shared_ptr<OutputEnds> outputs;
};

// Counts a watching thread out when it ends, however it ends; a reader also
// out of its process's output ends.
class WatcherTurn {
 public:
  explicit WatcherTurn(std::shared_ptr<DshRuntime> runtime,
                       std::shared_ptr<OutputEnds> reader_of = nullptr)
      : runtime_(std::move(runtime)), outputs_(std::move(reader_of)) {}
  WatcherTurn(const WatcherTurn&) = delete;
  WatcherTurn& operator=(const WatcherTurn&) = delete;
  ~WatcherTurn() {
    if (outputs_ && outputs_->reading.fetch_sub(1) == 1) outputs_->all_read.request_stop();
    runtime_->watcher_ended();
  }

 private:
  std::shared_ptr<DshRuntime> runtime_;
  std::shared_ptr<OutputEnds> outputs_;
};

bool guard_holds_nonce(const Watch& watch) {
  const auto content = base::read_whole_file(watch.guard_file);
  // Exactly the nonce: a line end after it is another answer.
  return content && *content == watch.guard_nonce;
}

enum class GuardAnswer { answered, not_answered, retired };

// Reads the guard file now and again at each change in its folder, until it
// holds the nonce or the guard's time is up; the last reading decides.
GuardAnswer check_guard(const Watch& watch) {
  DshRuntime& runtime = *watch.runtime;
  // Once a stop or a new launch took the status back, the wait is moot.
  const std::stop_token released = runtime.release_token(watch.pid);
  // Watched before the first reading, so that a write just after it still
  // wakes the wait.
  auto folder = os::FolderWatch::create(watch.guard_file.parent_path());
  const auto deadline = runtime.clock().monotonic_now() + runtime.timings().guard_limit;
  for (;;) {
    if (guard_holds_nonce(watch)) return GuardAnswer::answered;
    if (released.stop_requested()) return GuardAnswer::retired;
    const auto left = deadline - runtime.clock().monotonic_now();
    if (left <= base::Clock::Duration::zero()) return GuardAnswer::not_answered;
    if (folder) {
      static_cast<void>(folder->wait(std::chrono::ceil<std::chrono::milliseconds>(left), released));
    } else {
      // Without a watch on the folder (no inotify left), the file is read again after a while.
      runtime.clock().sleep_for(std::min<base::Clock::Duration>(left, kGuardRereadWithoutWatch),
                                released);
    }
  }
}

// One line of the agent's output; false when this reader is to end.
bool take_line(const Watch& watch, const std::string& line) {
  DshRuntime& runtime = *watch.runtime;
  if (!runtime.holds_process(watch.pid)) return false;
  if (base::is_blank(line)) return true;
  if (const std::optional<std::string> url = dsh_announced_url(line)) {
    switch (check_guard(watch)) {
      case GuardAnswer::retired:
        return false;
      case GuardAnswer::not_answered:
        runtime.update_status_of(watch.pid, [](records::DshStatus& status) {
          status.state = "error";
          status.error = kDshGuardNotLoadedText;
          status.progress.reset();
        });
        break;
      case GuardAnswer::answered:
        runtime.update_status_of(watch.pid, [&](records::DshStatus& status) {
          if (status.state != "starting" || url->size() <= kDshAddressPrefix.size()) return;
          status.state = "running";
          status.url = *url;
          status.progress.reset();
        });
        break;
    }
  }
  if (is_damaged_runtime_line(line)) {
    runtime.update_status_of(
        watch.pid, [](records::DshStatus& status) { status.error = kDshDamagedRuntimeText; });
  }
  append_dsh_log_of(runtime, watch.pid, *watch.shell, watch.paths, line);
  return true;
}

void dsh_stdout_reader(Watch watch, os::UniqueFd pipe) {
  WatcherTurn turn(watch.runtime, watch.outputs);
  auto [sender, lines] = os::make_channel<std::string>();
  // The pipe is read to its end on a thread of its own, also after a line
  // that is not UTF-8 or once this reader has ended, so that the agent never
  // blocks on a full pipe nor dies of a closed one.
  std::thread(os::forward_lines, std::move(pipe), std::move(sender)).detach();
  while (std::optional<std::string> line = lines.recv()) {
    if (!take_line(watch, *line)) return;
  }
}

// The exit code as the status reports it; a signal counts as 128 plus its number.
int exit_code_of(const os::ExitStatus& status) {
  return status.signal != 0 ? 128 + status.signal : status.code;
}

enum class ExitRound { running, ended, retired };

void dsh_exit_watcher(Watch watch) {
  WatcherTurn turn(watch.runtime);
  DshRuntime& runtime = *watch.runtime;
  const auto interval = runtime.timings().exit_poll_interval;
  int code = 0;
  // A stop or a new launch ends the watch without waiting out the round, and
  // so do both outputs closing, which most often comes with the end of the
  // process; after either, the rounds go at the usual pace.
  const std::stop_token released = runtime.release_token(watch.pid);
  const std::stop_token all_read = watch.outputs->all_read.get_token();
  std::stop_source cut;
  const std::stop_callback cut_by_release(released, [&cut] { cut.request_stop(); });
  const std::stop_callback cut_by_outputs(all_read, [&cut] { cut.request_stop(); });
  bool closed_outputs_seen = false;
  for (;;) {
    runtime.clock().sleep_for(interval, cut.stop_requested() ? std::stop_token() : cut.get_token());
    // The outputs close as the process ends, a moment before it can be
    // reaped: in the round that sees them closed, that moment is waited for.
    const bool just_closed = !closed_outputs_seen && all_read.stop_requested();
    closed_outputs_seen = all_read.stop_requested();
    const ExitRound round = runtime.with_process_slot([&](std::optional<os::Child>& slot) {
      if (!slot || slot->pid() != watch.pid) return ExitRound::retired;
      const auto status = just_closed ? slot->wait_for(kEndAfterOutputsClose) : slot->try_wait();
      if (!status) return ExitRound::retired;
      if (!*status) return ExitRound::running;
      code = exit_code_of(**status);
      return ExitRound::ended;
    });
    if (round == ExitRound::retired) return;
    if (round == ExitRound::ended) break;
  }
  // What the agent wrote before its end is handled first (an address it
  // announced just before stays in the status): the readers, which drop
  // every line once the slot is empty, get time to finish, however slowly
  // a loaded machine lets them.
  if (!all_read.stop_requested())
    runtime.clock().sleep_for(std::max<base::Clock::Duration>(interval, kReadersAfterEnd), all_read);
  std::optional<os::Child> ended;
  const bool ours = runtime.with_process_slot([&](std::optional<os::Child>& slot) {
    if (!slot || slot->pid() != watch.pid) return false;
    ended = std::exchange(slot, std::nullopt);
    return true;
  });
  if (!ours) return;
  runtime.update_status_of(watch.pid, [&](records::DshStatus& status) {
    status.state = code != 0 ? "error" : kDshStopped;
    status.progress.reset();
    if (code != 0 && !status.error) status.error = fmt::format("dsh 退出，代码 {}", code);
  });
  append_dsh_log_of(runtime, watch.pid, *watch.shell, watch.paths,
                    fmt::format("[dsh exited with {}]", code));
}

}  // namespace

std::filesystem::path dsh_guard_file(const app::AppPaths& paths) {
  return paths.dsh_home / ".auth-guard-ready";
}

void watch_dsh_process(const std::shared_ptr<DshRuntime>& runtime, shell::WindowShell& shell,
                       const app::AppPaths& paths, os::Child child, os::KillOnCloseJob job,
                       std::string guard_nonce) {
  const pid_t pid = child.pid();
  os::UniqueFd out = child.take_stdout();
  os::UniqueFd err = child.take_stderr();
  // Whatever was left in the slots goes outside their locks.
  std::optional<os::KillOnCloseJob> old_job = runtime->put_job(std::move(job));
  std::optional<os::Child> old_child = runtime->put_process(std::move(child));
  old_job.reset();
  old_child.reset();
  runtime->claim_status(pid);

  Watch watch{runtime,
              &shell,
              paths,
              dsh_guard_file(paths),
              std::move(guard_nonce),
              pid,
              std::make_shared<OutputEnds>()};
  // Counted in before they start, so that a wait for them never misses one.
  for (int i = 0; i < 3; ++i) runtime->watcher_started();
  std::thread(dsh_stdout_reader, watch, std::move(out)).detach();
  std::thread(dsh_stdout_reader, watch, std::move(err)).detach();
  std::thread(dsh_exit_watcher, std::move(watch)).detach();
}

}  // namespace zelqa::agent::launch

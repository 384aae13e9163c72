/*
 * Decides when recovery runs and performs the runs on the calling thread. The loop waits, compares
 * the wake file's time, pauses, drains the channel, runs and then sets the next deadline from the
 * outcome. The thread function binds these steps to the channel, the session and run_recovery.
 */
#include "agent/recovery/recovery_wake.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace zelqa::agent::recovery {
namespace {

// The wake file's modification time, nothing when it is absent.
std::optional<std::filesystem::file_time_type> look_at(const std::optional<std::filesystem::path>& file) {
  if (!file) return std::nullopt;
  std::error_code error;
  const auto time = std::filesystem::last_write_time(*file, error);
  if (error) return std::nullopt;
  return time;
}

}  // namespace

void recovery_wake_loop(const RecoveryWakeHooks& hooks) {
  using Clock = base::Clock;
  // Starts empty, so a wake file already present at the first look counts as a change.
  std::optional<std::filesystem::file_time_type> seen;
  std::size_t follow_ups = 0;
  // A plain value and a flag: g++ 12 misreads an optional time point here.
  bool has_deadline = false;
  Clock::MonotonicTime deadline{};
  for (;;) {
    auto wait = kRecoveryWakeFilePoll;
    if (has_deadline) {
      const auto until = std::chrono::ceil<std::chrono::milliseconds>(deadline - hooks.clock->monotonic_now());
      // With 6 s left the wait is 2000 ms, so the file is still polled; with 300 ms left it is
      // 300, and past the deadline 0.
      wait = std::clamp(until, std::chrono::milliseconds(0), wait);
    }
    const WakeWait waited = hooks.wait(wait);
    if (waited == WakeWait::closed) return;

    const auto now_seen = look_at(hooks.wake_file());
    const bool woken = waited == WakeWait::message || now_seen != seen;
    seen = now_seen;
    if (woken) {
      follow_ups = 0;
    } else if (!has_deadline || hooks.clock->monotonic_now() < deadline) {
      continue;
    }

    hooks.clock->sleep_for(kRecoveryRunDelay);
    // The coming run covers messages sent during the pause; one sent after this stays for the next
    // wait.
    hooks.drain();
    const auto outcome = hooks.run();
    // The first run after a wake-up gets a follow-up at 2 s even when it succeeds. Later ones need
    // a failure or retry_later, and after the 300 s step only a new wake-up starts a run.
    const bool again = follow_ups == 0 || !outcome || *outcome == RecoveryOutcome::retry_later;
    if (again && follow_ups < kRecoveryRetryDelays.size()) {
      deadline = hooks.clock->monotonic_now() + kRecoveryRetryDelays[follow_ups];
      has_deadline = true;
      ++follow_ups;
    } else {
      has_deadline = false;
    }
  }
}

void recovery_wake_thread(WakeReceiver receiver, RecoveryServices services) {
  const auto channel = receiver.channel;
  RecoveryWakeHooks hooks;
  hooks.wait = [channel](std::chrono::milliseconds timeout) {
    if (channel->receive_for(timeout)) return WakeWait::message;
    return channel->closed() ? WakeWait::closed : WakeWait::timeout;
  };
  hooks.drain = [channel] { static_cast<void>(channel->receive_for(std::chrono::milliseconds(0))); };
  hooks.wake_file = [session = services.session]() -> std::optional<std::filesystem::path> {
    return session->paths.dsh_home / kRecoveryWakeFile;
  };
  hooks.clock = services.clock;
  // Moves `services`, so it must follow the lines that read its session and clock.
  hooks.run = [services = std::move(services)] { return run_recovery(services); };
  recovery_wake_loop(hooks);
}

}  // namespace zelqa::agent::recovery

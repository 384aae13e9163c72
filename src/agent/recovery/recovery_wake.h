// When the recovery of interrupted work looks: on a wake-up message (the
// main window's focus, a start of the agent, the bridge's balance notice, a
// billing answer), on a change of the plug-in's wake file, looked at every
// 2 s, and at the follow-ups of a run, each after a 550 ms pause. Runs never
// overlap: the thread performs them itself.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "agent/recovery/recovery.h"
#include "agent/recovery/recovery_services.h"
#include "agent/recovery/wake_channel.h"
#include "base/clock.h"

namespace zelqa::agent::recovery {

// How long after a run the next one follows, by the follow-up counter.
inline constexpr std::array<std::chrono::seconds, 6> kRecoveryRetryDelays = {
    std::chrono::seconds(2),  std::chrono::seconds(6),   std::chrono::seconds(15),
    std::chrono::seconds(45), std::chrono::seconds(120), std::chrono::seconds(300)};
inline constexpr std::chrono::milliseconds kRecoveryWakeFilePoll{2000};
inline constexpr std::chrono::milliseconds kRecoveryRunDelay{550};

enum class WakeWait { message, timeout, closed };

// What the schedule acts on; the thread gives it the channel, the wake file
// of the registered agent home, `run_recovery` and the system clock.
struct RecoveryWakeHooks {
  // Waits at most the duration for a message.
  std::function<WakeWait(std::chrono::milliseconds)> wait;
  // Drops the message waiting, if any.
  std::function<void()> drain;
  // The wake file, nothing while no account's folders are known.
  std::function<std::optional<std::filesystem::path>()> wake_file;
  std::function<base::Result<RecoveryOutcome>()> run;
  std::shared_ptr<base::Clock> clock;
};

// The schedule, until `wait` answers closed.
void recovery_wake_loop(const RecoveryWakeHooks& hooks);

// Thread body: the schedule over `receiver` for the recovery of `services`,
// until the channel is closed.
void recovery_wake_thread(WakeReceiver receiver, RecoveryServices services);

}  // namespace zelqa::agent::recovery

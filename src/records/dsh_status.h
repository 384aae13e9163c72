// The agent shell's status as the front end receives it, and the phase of a
// start in progress. The JSON forms keep the members in record order and
// leave out what is not set; `elapsedMs` is worked out when the form is
// written, so every answer and event shows a fresh value.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zelqa::records {

struct DshProgress {
  std::string phase;  // "verifying", "preparing" or "launching"
  std::chrono::steady_clock::time_point started;
  std::optional<std::uint64_t> completed;
  std::optional<std::uint64_t> total;
  std::optional<std::uint64_t> remaining_ms;

  friend bool operator==(const DshProgress&, const DshProgress&) = default;
};

struct DshStatus {
  std::string state = "stopped";  // "stopped", "starting", "running" or "error"
  std::optional<std::string> url;
  std::optional<std::string> error;
  std::vector<std::string> log;  // oldest first
  std::optional<DshProgress> progress;

  friend bool operator==(const DshStatus&, const DshStatus&) = default;
};

// `now` is the moment of writing, on the same clock as `started`; a start in
// the future counts as 0 ms.
nlohmann::ordered_json dsh_progress_json(const DshProgress& progress,
                                         std::chrono::steady_clock::time_point now);
nlohmann::ordered_json dsh_status_json(const DshStatus& status,
                                       std::chrono::steady_clock::time_point now);

}  // namespace zelqa::records

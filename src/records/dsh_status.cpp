/*
 * Builds the JSON forms of a status and its progress. The status form nests the progress form and
 * passes `now` on to it.
 */
#include "records/dsh_status.h"

namespace zelqa::records {

nlohmann::ordered_json dsh_progress_json(const DshProgress& progress,
                                         std::chrono::steady_clock::time_point now) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - progress.started).count();
  nlohmann::ordered_json json;
  json["phase"] = progress.phase;
  // Clamped before the cast: -5 would otherwise wrap to 2^64 - 5. Parts of a millisecond are
  // dropped, so 1.9 ms counts as 1.
  json["elapsedMs"] = static_cast<std::uint64_t>(elapsed < 0 ? 0 : elapsed);
  if (progress.completed) json["completed"] = *progress.completed;
  if (progress.total) json["total"] = *progress.total;
  if (progress.remaining_ms) json["remainingMs"] = *progress.remaining_ms;
  return json;
}

nlohmann::ordered_json dsh_status_json(const DshStatus& status, std::chrono::steady_clock::time_point now) {
  nlohmann::ordered_json json;
  json["state"] = status.state;
  if (status.url) json["url"] = *status.url;
  if (status.error) json["error"] = *status.error;
  json["log"] = status.log;
  if (status.progress) json["progress"] = dsh_progress_json(*status.progress, now);
  return json;
}

}  // namespace zelqa::records

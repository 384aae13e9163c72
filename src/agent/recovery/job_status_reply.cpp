/*
 * Turns the reply of a job status run into a state the recovery can act on. The reply is opened
 * layer by layer: the exit code, the text in `stdout`, the JSON inside it, then its `state`; a
 * layer that does not fit ends in no answer instead of a guessed state. The reported word is kept
 * in the summary, while callers decide by the mapped one.
 */
#include "agent/recovery/job_status_reply.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "base/json_fields.h"
#include "base/json_strict.h"
#include "base/utf8.h"

namespace zelqa::agent::recovery {
namespace {

using nlohmann::json;

bool is_digest(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) {
           return std::isxdigit(static_cast<unsigned char>(c));
         });
}

}  // namespace

std::string_view map_job_state(std::string_view reported) {
  static constexpr std::array<std::string_view, 6> kRunning = {
      "queued", "running", "starting", "preparing", "cancelling", "reconciling"};
  static constexpr std::array<std::string_view, 6> kComplete = {
      "ready", "failed", "success", "finished", "succeeded", "completed"};
  // The mapping tells whether a job has ended, not how: "failed" becomes "complete" just as
  // "succeeded" does. A word in neither list nor the pair below, the empty one included, becomes
  // unknown.
  if (std::ranges::find(kRunning, reported) != kRunning.end()) return "running";
  if (std::ranges::find(kComplete, reported) != kComplete.end()) return "complete";
  if (reported == "cancelled" || reported == "interrupted") return "stopped";
  return kUnknownState;
}

SshCallState reported_call_state(std::string_view reported, std::string_view detail) {
  return {std::string(map_job_state(reported)),
          std::string(reported) + ": " +
              std::string(base::utf8_first_characters(detail, kSummaryDetailChars)),
          std::nullopt};
}

std::optional<SshCallState> job_status_from_reply(const json& reply) {
  if (base::member_unsigned(reply, "exitCode") != 0u) return std::nullopt;
  const std::string* stdout_text = base::member_text(reply, "stdout");
  if (stdout_text == nullptr) return std::nullopt;
  const auto answer = base::parse_json_strict(*stdout_text);
  if (!answer) return std::nullopt;
  const std::string* state = base::member_text(*answer, "state");
  if (state == nullptr) return std::nullopt;
  const std::string reported = *state;
  auto result = reported_call_state(reported, base::member_string_or(*answer, "detail"));
  const std::string digest = base::member_string_or(*answer, "planDigest");
  // Tests the reported word, not the mapped one, because "cancelled" is also "stopped" but must
  // not carry a digest.
  if (reported == "interrupted" && is_digest(digest)) result.plan_digest = digest;
  return result;
}

}  // namespace zelqa::agent::recovery

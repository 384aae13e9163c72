// What the read-only job status script's run on a server tells: the state
// given back for the state the server reports, the summary, and the plan
// digest of a stopped job whose plan the user confirmed.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zelqa::agent::recovery {

// The state of what cannot be told.
inline constexpr std::string_view kUnknownState = "unknown";

// The state, summary and, for a stopped job whose plan the user confirmed,
// its plan digest (64 hexadecimal digits).
struct SshCallState {
  std::string state;
  std::string summary;
  std::optional<std::string> plan_digest;
  friend bool operator==(const SshCallState&, const SshCallState&) = default;
};

// The most characters of the detail that a summary carries.
inline constexpr std::size_t kSummaryDetailChars = 1024;

// The state given back for the state a server reports.
std::string_view map_job_state(std::string_view reported);

// The mapped state of `reported`, summarised as "<reported>: <detail>" with at
// most `kSummaryDetailChars` characters of the detail.
SshCallState reported_call_state(std::string_view reported, std::string_view detail);

// The state the script's run answered (the execute reply: `exitCode` 0 and a
// `stdout` holding one JSON object with a text `state`, an optional `detail`
// and `planDigest`); nothing for any other reply.
std::optional<SshCallState> job_status_from_reply(const nlohmann::json& reply);

}  // namespace zelqa::agent::recovery

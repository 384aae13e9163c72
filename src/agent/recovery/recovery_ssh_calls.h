// The check of one remote tool call of an interrupted turn against the
// server itself: its durable execution or its workflow job, read without
// starting, repeating or changing anything there. What cannot be told
// reaches the agent as "unknown".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/recovery/job_status_reply.h"
#include "agent/recovery/recovery_services.h"

namespace zelqa::agent::recovery {

inline constexpr std::string_view kSshToolPrefix = "mcp__kavrel_ssh__";
inline constexpr std::string_view kUnverifiedSummary = "原操作的状态尚未核实";
inline constexpr std::string_view kRecoveryAuditCommand = "read existing recovery job status";
// The longest a run works on before it leaves the rest for the next one.
inline constexpr std::chrono::seconds kRecoveryBudget{90};

// A member that is a string of 1 to 256 bytes; anything else is absent.
std::optional<std::string> recovery_text_field(const nlohmann::json& object, std::string_view name);

// What a run fixed at its start: the account's folders, its references, the
// agent's address and when it began.
struct RecoveryRun {
  app::AppPaths paths;
  account::HubAccountRefs refs;
  std::string url;
  base::Clock::MonotonicTime started;
};

// Whether the run may still act: inside its budget, the same account and
// sign-in, the same agent.
bool recovery_run_current(const RecoveryServices& services, const RecoveryRun& run);

// The state of the tool entry `tool` of the pending item `item`; nothing
// when it cannot be told.
std::optional<SshCallState> recover_ssh_calls(const RecoveryServices& services, const app::AppPaths& paths,
                                              const nlohmann::json& item, const nlohmann::json& tool);

struct ResumeCandidate {
  nlohmann::json tool;
  std::string plan_digest;
};

struct RecoverySummaries {
  nlohmann::json verified = nlohmann::json::array();  // the entries with `state` and `summary`
  std::vector<ResumeCandidate> candidates;            // in tool order
};

// Verifies the entries of `tools` in order, each only while the run is current.
RecoverySummaries recovery_summaries(const RecoveryServices& services, const RecoveryRun& run,
                                     const nlohmann::json& item, const nlohmann::json& tools);

}  // namespace zelqa::agent::recovery

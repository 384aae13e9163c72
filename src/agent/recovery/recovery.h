// The recovery of the agent's interrupted work: a run asks the agent's
// recovery plug-in for the turns that could not finish, checks for each on
// the user's behalf that it may go on (the same account and sign-in, funds
// or a valid plan, the right to the model, the real state of every remote
// tool call), then tells the plug-in to continue the turn or claims it and
// resumes its interrupted workflow job. Nothing here talks to the user.
#pragma once

#include <nlohmann/json.hpp>

#include "agent/recovery/recovery_services.h"
#include "agent/recovery/recovery_ssh_calls.h"
#include "base/result.h"

namespace zelqa::agent::recovery {

inline constexpr char kRevokeRecoveryFailedText[] = "未能撤销上次会话的自动恢复";
inline constexpr char kRecoveryEpochFile[] = "zelqa-recovery-epoch";
inline constexpr char kRecoveryDatabaseFile[] = "zelqa-recovery.sqlite";
inline constexpr char kRecoveryWakeFile[] = "zelqa-recovery-wake";
// The models that an interrupted turn may be continued with.
inline constexpr std::string_view kRecoveryModels[] = {"rozodezi-V4.1-flash-1017", "rozodezi-flash"};

enum class RecoveryOutcome { retry_later, nothing_more };

// One run; "retry later", "nothing more to do", or the error text of the
// pending request or of the account's references.
base::Result<RecoveryOutcome> run_recovery(const RecoveryServices& services);

// The `fundingStamp` of an "awaiting_funds" item for the billing answer of
// "me" at `now`: nothing when the answer is not ok or the account is not
// funded.
std::optional<std::string> funding_stamp(const nlohmann::json& me, base::Clock::WallTime now);

// Whether the hub's model list offers one of the recovery models.
bool enabled_model_entry(const nlohmann::json& models);

// Claims `item` for the workflow job of `tool` and, when every check still
// holds, asks its server to resume the job with `plan_digest`.
void resume_interrupted_item(const RecoveryServices& services, const RecoveryRun& run, const nlohmann::json& item,
                             const nlohmann::json& tool, const std::string& plan_digest);

// At a sign-in or sign-out: a new epoch for the plug-in's records, and the
// running agent told to drop those of earlier ones. Fails only with
// "未能撤销上次会话的自动恢复" when the epoch could not be written.
base::Result<void> revoke_previous_recovery(const RecoveryServices& services);

}  // namespace zelqa::agent::recovery

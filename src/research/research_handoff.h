// The hand-off of a research suggestion into the agent's main conversation
// of its project: the request is checked, the agent must be ready for
// research context and the conversation must belong to the project; the
// whole task is kept as a record in "workflow-bindings/research-handoffs" of
// the agent home (one per conversation and request id, never written twice),
// then the one-line summary is posted into the conversation as a queued
// prompt, and the hand-off succeeds only when the conversation accepted it.
#pragma once

#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/paths.h"
#include "app/project_account.h"
#include "base/result.h"
#include "research/research_plans.h"

namespace zelqa::research {

inline constexpr std::string_view kHandoffIncompleteText = "研究交接内容不完整，请重新选择研究建议";
inline constexpr std::string_view kHandoffAccountText = app::kProjectAccountChangedText;
inline constexpr std::string_view kHandoffNotReadyText = "RESEARCH_HANDOFF_NOT_READY";
inline constexpr std::string_view kHandoffMismatchText = "研究项目与目标对话不匹配，请重新打开项目后重试";
inline constexpr std::string_view kHandoffSaveText = "无法保存完整研究任务，原研究内容已保留，请重试";
inline constexpr std::string_view kHandoffTakenText = "此交接编号已对应其他研究任务，请重新选择建议";
inline constexpr std::string_view kHandoffUnknownText = "交接状态暂时无法确认，请重试同一研究任务；完整内容已保留";
inline constexpr std::string_view kHandoffNotAcceptedText = "主对话尚未接收研究任务，请稍后重试；完整内容已保留";

struct HandoffServices {
  // The access check and log of the account folder; `now_ms` for the
  // readiness marker's age.
  ResearchAccount account;
  // The access check again, the signed-in user still `user`
  // (`app::ensure_same_project_account`).
  std::function<base::Result<void>(const records::User& user)> same_account;
  // The agent method "session.prompt" with these parameters: the agent's
  // answer, or the call's error text.
  std::function<base::Result<nlohmann::json>(const nlohmann::json& params)> post_prompt;
};

// The "research.handoff" method of `dsh_rpc`: {"accepted":true,"requestId",
// "sessionId"}, or one error text. Blocks.
base::Result<nlohmann::json> research_handoff_run(const app::AppPaths& paths, const HandoffServices& services,
                                                  const nlohmann::json& payload);

}  // namespace zelqa::research

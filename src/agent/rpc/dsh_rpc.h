// `dsh_rpc`, the page's one door to the agent's conversations and projects:
// five methods answered here from local files and the company-model bridge,
// the path checks and the allow-list for the rest, five allowed methods
// answered without the agent, and the others passed to it. The sign-in is
// checked once per call, by the command gate, before any of this runs.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "agent/bridge/company_llm.h"
#include "agent/launch/runtime.h"
#include "agent/rpc/dsh_rpc_payload.h"
#include "agent/rpc/project_titles.h"
#include "app/account_session.h"
#include "base/result.h"
#include "command/command_table.h"
#include "research/research_plans.h"

namespace zelqa::agent::rpc {

inline constexpr std::string_view kRpcNotAllowedText = "此对话操作未授权";
inline constexpr std::string_view kBadEffortText = "推理模式无效";
inline constexpr std::string_view kEffortUnavailableText = "此推理模式暂不可用";
inline constexpr std::string_view kAccountSwitchedText = "账号已切换，请重新打开软件";
inline constexpr std::string_view kBudgetUnreadableText = "无法读取消耗记录";
inline constexpr std::string_view kBudgetDamagedText = "消耗记录损坏，请联系管理员";
inline constexpr std::string_view kHandoffUnfinishedText =
    "研究交接未完成，请重试；原有研究内容已保留";

// The provider under which the company model's reasoning levels are models
// "zelqa-<level>".
inline constexpr std::string_view kEffortProvider = "rozodezi-official";
inline constexpr std::string_view kEffortModelPrefix = "zelqa-";
// A knowledge-status file is used only below this size.
inline constexpr std::size_t kKnowledgeStatusMaxBytes = 4096;

struct DshRpcServices {
  std::shared_ptr<launch::DshRuntime> runtime;
  std::shared_ptr<bridge::CompanyLlmSlot> company_llm;
  // The account's session.
  std::shared_ptr<const app::AccountSession> session;
  // The account's project titles file, shared with everything else that
  // changes it; null: the projects' methods go without titles.
  std::shared_ptr<const ProjectTitlesFile> titles;
  // The account folder of the stored sign-in (another account's after a
  // sign-in elsewhere).
  std::function<std::filesystem::path()> current_profile_dir;
  // The access check and log of the account, for the research hand-off.
  research::ResearchAccount research_account;
  // `app::ensure_same_project_account` for the account, for the hand-off.
  std::function<base::Result<void>(const records::User&)> same_project_account;
};

// The answer of `method` with `payload` for the account of `paths`, whose
// sign-in the caller has checked (the gate does, for every `dsh_rpc` call).
// Blocks.
// Records of this program (a project list, a suggested prompt) keep their
// members' documented order.
base::Result<nlohmann::ordered_json> dsh_rpc_dispatch(const DshRpcServices& services,
                                                      const app::AppPaths& paths,
                                                      std::string_view method,
                                                      const nlohmann::json& payload);

// Adds `dsh_rpc`. Every member of `services` must be set.
void register_dsh_rpc_command(command::CommandTable& table, DshRpcServices services);

}  // namespace zelqa::agent::rpc

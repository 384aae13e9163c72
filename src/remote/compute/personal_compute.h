// The personal-compute operations on one of the user's servers: which
// operations exist and who may call them (the desktop's page, or the agent
// through the tool server), the user's confirmations the agent must quote,
// the copy of the workflow bundle before a workflow needs it, the runner
// request itself and the workflow inbox entries after an agent's plan.
//
// The agent never decides what the user decides: lists and decisions of
// protected paths, deletions and overwrites, and the archive are refused to
// it here before anything reaches the server; a placement it saves must quote
// the user's latest reply as the agent's workflow guard recorded it; a plan it
// confirms or a task it resumes needs the user's recorded instruction.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "remote/actions/compute_action.h"
#include "remote/compute/compute_tool_call.h"
#include "remote/compute/runner_request.h"

namespace zelqa::remote::connection {
class Servers;
}  // namespace zelqa::remote::connection

namespace zelqa::remote::compute {

inline constexpr char kPlacementBodyInvalidText[] = "服务器类型参数无效";
inline constexpr char kPlacementModeInvalidText[] = "服务器类型无效";
inline constexpr char kPlacementAskUserText[] = "请先询问用户：这是独立服务器还是集群登录节点？";
inline constexpr char kPlacementRecordMissingText[] = "缺少当前对话的用户确认记录";
inline constexpr char kPlacementAwaitReplyText[] = "请先询问用户服务器类型，等待答复后再保存";
inline constexpr char kPlacementRecordInvalidText[] = "用户确认记录无效";
inline constexpr char kPlacementQuoteUserText[] =
    "服务器类型确认必须引用当前对话最新的真实用户答复，不能由模型自行填写";
inline constexpr char kPlacementUnansweredText[] =
    "用户的最新答复没有明确说明服务器类型，或与要保存的类型不符；"
    "请先询问用户：这是独立服务器还是集群登录节点？";
inline constexpr char kOperationRefusedText[] = "不允许的服务器操作";
inline constexpr char kStagePipeMissingText[] = "源码传输管道不可用";
inline constexpr char kStageUnfinishedText[] = "流程源码传输未完成";
inline constexpr char kStageTimeoutText[] = "流程源码传输超时";
inline constexpr char kNoUserInstructionText[] =
    "当前对话没有执行任务的用户指令；请遵循用户要求，仅检查或说明结果";
inline constexpr char kWorkflowBodyInvalidText[] = "流程操作参数无效";
inline constexpr char kTaskIdMissingText[] = "任务编号缺失";

// The operation table's row of `name` (compared exactly), as the actions'
// declaration gives it: an action the page or the agent may name that this
// handler answers, not one the command answers with its own code nor one
// only the desktop sends; else nothing.
std::optional<actions::ComputeAction> personal_compute_operation_row(std::string_view name);

// The stage request of "stage-workflows.cjs": {connection, bundle (base64),
// destination, sha256} in that order, compact.
std::string stage_request_json(const nlohmann::json& connection, std::string_view bundle,
                               std::string_view destination, const nlohmann::json& sha256);

// How long the stage child may take, from its start to its reply.
inline constexpr std::chrono::seconds kStageTimeLimit{960};

// Runs `node` on `stage_script` with `request` on its standard input, reading
// its output and error while the input is written, and judges its one JSON
// reply: the reply value, or the reply's text "error", or "流程源码传输未完成"
// (output that is no JSON), "流程源码传输超时" (still running after
// `limit`; it is killed), or the text of a start or pipe failure.
base::Result<nlohmann::json> run_stage_child(const std::filesystem::path& node,
                                             const std::filesystem::path& stage_script,
                                             std::string request,
                                             std::chrono::milliseconds limit = kStageTimeLimit);

// The stage script beside the SSH client script.
std::filesystem::path stage_script_path(const std::filesystem::path& client_script);

// What one operation reaches; the servers fill it for the program, a test
// may answer some parts itself.
struct PersonalComputeLinks {
  // The account home: the server list, the workflow inbox and the agent's
  // records lie under it.
  std::filesystem::path home;
  // The road of a request to a server's runner.
  RunnerLinks runner;
  // Copies the bundle to the server, given the runner's "workflow_bundle_status".
  std::function<base::Result<void>(std::string_view server_id, const nlohmann::json& status)>
      stage_bundle;
  // The signed-in account's reference, read afresh on each call.
  std::function<base::Result<std::string>()> account_ref;
};

// The links of `servers`: their runner links (`runner_links`), the stage
// script beside their SSH client script run by their Node and their account
// reader.
PersonalComputeLinks personal_compute_links(connection::Servers& servers);

// Runs `operation` with `body` on the server `server_id` (empty for the
// operations answered here). `agent_call` marks a call of the agent through
// the tool server; `recovery` is none or, for an agent's "workflow_prepare"
// that repeats an interrupted call, that call's ids. The operation's JSON
// value or one error text.
base::Result<nlohmann::json> personal_compute_operation(
    const PersonalComputeLinks& links, std::string_view server_id, std::string_view operation,
    const nlohmann::json& body, bool agent_call, const std::optional<PrepareRecoveryIds>& recovery);
base::Result<nlohmann::json> personal_compute_operation(
    connection::Servers& servers, std::string_view server_id, std::string_view operation,
    const nlohmann::json& body, bool agent_call, const std::optional<PrepareRecoveryIds>& recovery);

}  // namespace zelqa::remote::compute

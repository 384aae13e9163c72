// Dispatch: one analysis task sent to whichever of the user's candidate
// servers can take it best. Each candidate's runner state, load and queue are
// asked one after another; the ones that can run the task are scored and the
// best one receives it. Every dispatch is recorded under its task id in
// "ssh-dispatch/<id>.json" under the account home before anything is
// submitted, so repeating a request after a lost connection continues the
// same dispatch (same server, same transfers) and never submits a different
// task under that id. Input data on another server are first copied to the
// chosen one by transfers, and the spec is rewritten to name the copies.
#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "remote/compute/task_lookup.h"  // kTaskIdInvalidText
#include "remote/transfers/transfers.h"

namespace zelqa::remote::transfers {

inline constexpr std::string_view kNoCandidatesText = "请选择候选服务器";
inline constexpr std::string_view kStableTaskIdMissingText = "提交必须带稳定任务编号";
inline constexpr std::string_view kSourcesInvalidText = "输入数据列表无效";
inline constexpr std::string_view kSourcesUnregisteredText = "来源服务器未登记所选数据";
inline constexpr std::string_view kIsolationUnavailableText = "隔离环境不可用";
inline constexpr std::string_view kImageNotApprovedText = "该账号未批准所选镜像";
inline constexpr std::string_view kResourcesShortText = "CPU 或可用内存不足";
inline constexpr std::string_view kNoUsableCandidateText = "无可用候选服务器：";
inline constexpr std::string_view kDispatchPreparingText = "此任务正在准备，请勿并发提交";
inline constexpr std::string_view kDispatchRecordBrokenText =
    "调度记录不完整，请核对远程任务，勿重复提交";
inline constexpr std::string_view kTaskIdTakenText = "此任务编号已用于其他提交";
inline constexpr std::string_view kRecordWithoutHostText =
    "旧记录缺少目标服务器，请核对后使用新任务编号";
inline constexpr std::string_view kPreparedWithoutHostText =
    "旧的准备记录缺少目标服务器，请先核对任务，勿直接重复提交";
inline constexpr std::string_view kTransferUnregisteredText = "传输后未登记数据";

// The load snapshot of one server (logicalCores, cpuPercent, memoryTotal,
// memoryUsed, ...).
using ServerMetrics = std::function<base::Result<nlohmann::json>(std::string_view server_id)>;

// What a dispatch reaches. `transfer` is handed to the transfers it starts;
// its runner operation (empty: the servers' personal-compute operation with
// the agent marker off and no recovery ids) also answers the candidates'
// "status", "jobs" and "submit".
struct DispatchContext {
  TransferContext transfer;
  // Empty: the metrics probe, the server not required to be selected.
  ServerMetrics metrics;
};

// Dispatches `spec` (the runner's "submit" body) to the best of `hosts`:
// {"excluded": [{"host", "reason"}...], "host": <chosen>, "job": <the
// runner's answer>}, or an error text. A request whose task id already has a
// record resubmits to the recorded server, without looking at `hosts`.
base::Result<nlohmann::json> dispatch_schedule(const DispatchContext& context,
                                               const std::vector<std::string>& hosts,
                                               const nlohmann::json& spec);

// The spec to submit for the dispatch `record` stored at `record_path`: the
// stored one, or the original with its sources copied to the chosen server
// (each copy's transfer id stored in the record before the copy starts).
// Stores what it changes in the record.
base::Result<nlohmann::json> prepared_run_record(const DispatchContext& context,
                                                 const std::filesystem::path& record_path,
                                                 nlohmann::json& record);

}  // namespace zelqa::remote::transfers

// The durable remote executions of the "execute" tool: a command runs once on
// one of the user's servers, detached under a stable execution id, and every
// later call for the same command in the same conversation on the same
// server, or with the same execution id, attaches to that run instead of
// starting another. The tools "execute_status" and "execute_cancel" read and
// stop a run by its id.
//
// Local state, under the account home: "ssh-executions/<scope>/" holds one
// record per command, "<sha256 of the command>.json" ({"commandSha256",
// "completedResponse", "description", "executionId", "sessionId"}), and the
// receipts of repeated calls in "calls/" (execution_receipts.h).
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/call_stops.h"
#include "base/result.h"
#include "remote/execution/execution_call.h"
#include "remote/execution/execution_receipts.h"

namespace zelqa::remote::connection {
class Servers;
}  // namespace zelqa::remote::connection

namespace zelqa::remote::execution {

inline constexpr char kCommandMissingText[] = "缺少执行命令";
inline constexpr char kCommandTooLargeText[] =
    "可恢复执行命令超过 4 MB 或包含无效字符，请先保存脚本后运行";
inline constexpr char kCancelledBeforeSubmitText[] = "任务已取消，尚未提交";
inline constexpr char kClosedBeforeSubmitText[] = "连接已关闭，尚未提交任务";
inline constexpr char kRecordUnusableText[] = "任务记录不可用";
inline constexpr char kExecutionIdMissingText[] = "缺少执行任务编号";
// A re-run whose server has lost a run it had acknowledged: the answer's
// "error" (followed by the server's words) and "recovery".
inline constexpr char kRunRecordGoneText[] = "服务器上已没有这次运行的记录，命令不会重新运行：";
inline constexpr char kRunRecordGoneRecoveryText[] =
    "此前已由服务器接收的运行记录已从服务器上消失；如需再次运行，请用新的 executionId 调用 "
    "execute。";

inline constexpr std::size_t kMaxDurableCommandBytes = 4'194'304;

// The folder of the records of `scope` under the account home.
std::filesystem::path execution_scope_dir(const std::filesystem::path& home,
                                          const ExecutionScope& scope);

// The "execute" tool: starts `call.command` or attaches to its run, waits for
// it (`call.wait_seconds`) and answers the run's status or, for a remote
// failure, an object with "state" "unknown", "error" and "recovery". File
// errors answer their text. `stops` end it early: either before the run is sent refuses the
// call; while it waits, a cancelled call cancels the run and a closed input
// leaves it running, detached.
base::Result<nlohmann::json> durable_execute(connection::Servers& servers, const ExecuteCall& call,
                                             const base::CallStops& stops);

// The execution id that the receipt of an earlier "execute" call on the
// account of `servers` recorded in `scope`, checked against `call_id` and
// `args_hash`; nothing when there is no receipt. Reads local files only.
base::Result<std::optional<std::string>> execution_calls_dir(connection::Servers& servers,
                                                             const ExecutionScope& scope,
                                                             std::string_view recovery_key,
                                                             std::string_view call_id,
                                                             std::string_view args_hash);

// `action` ("status" or "cancel") of the execution `lookup` names on one of
// `servers`: the
// status object (`executionId`, `state`, `exitCode`, `stdout`, `stderr`, ...)
// or an error text. A status without an id lists the scope's records and
// sends nothing; it never runs the command, and a cancel never restarts it.
base::Result<nlohmann::json> execute_status_or_cancel(connection::Servers& servers,
                                                      const ExecutionLookup& lookup,
                                                      std::string_view action);

}  // namespace zelqa::remote::execution

// The state of one existing task of a server's workflow runner (an analysis
// task, or an environment preparation that an earlier agent call started),
// for the agent's `task_list` with an "id". It never starts, installs or
// calls the runner: a read-only status program (server/task_status.py) opens
// the runner's state store read-only, checks that the task belongs to the
// signed-in account and to the caller's project and conversation, and may
// confirm a queued or running task with the Slurm scheduler. Around that
// remote read the account and the conversation's project are read twice;
// a change in between fails the lookup.
#pragma once

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "account/access_check.h"
#include "base/result.h"
#include "remote/connection/servers.h"

namespace zelqa::remote::connection {
class Servers;
}  // namespace zelqa::remote::connection

namespace zelqa::remote::compute {

inline constexpr char kTaskServerMissingText[] = "缺少服务器编号";
inline constexpr char kTaskIdInvalidText[] = "任务编号无效";
inline constexpr char kTaskSessionMissingText[] = "缺少原会话编号";
inline constexpr char kTaskOwnerUnreadableText[] = "无法读取任务会话归属";
inline constexpr char kTaskProjectMissingText[] = "未找到任务项目";
inline constexpr char kTaskProjectAmbiguousText[] = "任务会话的项目归属不唯一";
inline constexpr char kTaskStatusUncheckedText[] = "无法核对原任务状态";
inline constexpr char kTaskStatusInvalidText[] = "任务状态响应无效";
// What the server command log holds in place of the status program.
inline constexpr char kTaskLookupAuditText[] = "read one existing job status";

// The project of the agent's store ("storages/workspace.json" under
// `dsh_home`) whose "sessionIds" list `session_id`. Errors:
// kTaskOwnerUnreadableText (no file, no JSON), kTaskProjectMissingText (no
// project table, no project lists it), kTaskProjectAmbiguousText (two or
// more do).
base::Result<std::string> project_of_session(const std::filesystem::path& dsh_home,
                                             std::string_view session_id);

// The command that runs the status program with `status_request` (written
// compactly, keys in byte order, then base64): the program in a quoted
// heredoc of the server's own python3, after the line that sets its input.
// The agent's recovery sends it too, without "monitor".
std::string task_status_command(const nlohmann::json& status_request);

// The ids that prove an agent call started an environment preparation: the
// call's id and argument digest, and the "requestId" it gave, if any.
struct PrepareOriginIds {
  std::optional<std::string> call_id;     // "callId"
  std::optional<std::string> args_hash;   // "argsHash"
  std::optional<std::string> request_id;  // "requestId"
};

// One look at a task: the server, the task, the conversation that asks
// ("_sessionId", which the agent's shell adds) and, for an environment
// preparation, the ids of the call that started it.
struct TaskLookupRequest {
  std::string server_id;
  std::string task_id;
  std::string session_id;
  std::optional<PrepareOriginIds> prepare_origin;
};

// The arguments of `task_list` with an "id", checked in this order: the
// server id ("serverId", a text: kTaskServerMissingText), the task id ("id",
// 1 to 128 ASCII letters, digits, "-" and "_": kTaskIdInvalidText), the
// conversation ("_sessionId", a text: kTaskSessionMissingText), then
// "prepareOrigin": present with any value (its members read only when it is
// an object), each member a text or missing (null counts as missing; another
// value fails naming the field).
base::Result<TaskLookupRequest> task_lookup_request(const nlohmann::json& arguments);

// Looks up the task of `request` on its server for its conversation (an
// "execute" of the agent, 20 s, control lane; the server must be one the
// user selected). With the prepare origin the task is an environment
// preparation, whose ids prove that this call started it.
//
// Answer: {"id", "state" ("unknown" when the task is not the caller's or
// cannot be read), "detail", "lastUpdated" (null when unknown),
// "liveVerified" (true only when Slurm holds the task's job in its queue)}.
// Errors: the account's and the project's errors, the audited request's
// texts, kTaskStatusUncheckedText when the program failed or the account or
// project changed meanwhile, and kTaskStatusInvalidText when its output is
// no JSON.
base::Result<nlohmann::json> ssh_task_lookup(connection::Servers& servers,
                                             const connection::AccountRefsReader& account_refs,
                                             const TaskLookupRequest& request);

}  // namespace zelqa::remote::compute

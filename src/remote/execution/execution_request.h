// The wire of a durable execution: one bash text per start, status look or
// cancel (assignment lines, then server/execution_request_launcher.sh, which
// runs server/execution_request.sh, carried whole or kept on the server), sent
// through the audited request on the server's control lane, and the status
// reply that every such text ends with.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.h"
#include "remote/connection/execution_status.h"
#include "remote/execution/execution_call.h"

namespace zelqa::remote::connection {
class Servers;
}  // namespace zelqa::remote::connection

namespace zelqa::remote::execution {

inline constexpr char kExecutionIdInvalidText[] = "执行任务编号无效";
inline constexpr char kServerIdMissingText[] = "缺少服务器编号";
inline constexpr char kStatusUnfinishedText[] = "任务状态查询未完成：";
// The server's word for an id that no start ever reached.
inline constexpr char kExecutionMissingReply[] = "Execution does not exist";

// 1 to 80 ASCII letters, digits, "-" and "_".
bool valid_execution_id(std::string_view id);

// The scope of the executions of one (account home, server, conversation):
// the hex SHA-256 of "<home>|<server id as JSON>|<conversation id as JSON>",
// a missing id as null. It names the local and the remote folder.
std::string execution_scope(const std::string& home, const ExecutionScope& scope);

// Which logs a status reply carries: always (what a look at a run shows), or
// only once the run has ended (a caller that waits for the end reads them
// once, not with every look; the other replies leave them empty).
enum class ReplyLogs { always, once_ended };

// What a start carries of the archive program: the whole program, which the
// server keeps, or its digest alone, for a server that keeps it.
enum class ArchiveText { whole, digest_only };

// What a request carries of its script: the whole script, which the server
// keeps, or its digest alone, for a server that keeps it.
enum class ScriptText { whole, kept };

// The text that asks the server to `action` ("start", "status" or "cancel")
// the execution `execution_id` of `scope`; `command` and the archive program
// (`archive`) travel only with a start. A start waits half a second at most
// for the command's end before it answers.
std::string execution_request_text(std::string_view scope, std::string_view execution_id,
                                   std::string_view action, std::string_view command,
                                   ReplyLogs logs = ReplyLogs::always,
                                   ArchiveText archive = ArchiveText::whole,
                                   ScriptText script = ScriptText::whole);

// Sends that text for `scope` (kServerIdMissingText without a server) to
// the server, as the model, with the conversation and `description` for the
// log, and reads the status reply. A reply that ends with another exit
// status than 0 answers kStatusUnfinishedText followed by its stderr. A
// start carries the archive program's digest alone to a server on which a
// start of this process kept the program, and the program again when the
// server has lost it; every request does the same with its script.
base::Result<connection::ExecutionStatus> build_execution_request(
    connection::Servers& servers, const ExecutionScope& scope, std::string_view execution_id,
    std::string_view action, std::string_view command = {}, std::string_view description = {},
    ReplyLogs logs = ReplyLogs::always);

// Whether `error` of a status or cancel request says that the server holds
// no run under the id at all.
bool execution_missing(const base::Error& error);

}  // namespace zelqa::remote::execution

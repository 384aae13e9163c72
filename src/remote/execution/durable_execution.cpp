#include "remote/execution/durable_execution.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/atomic_file.h"
#include "base/json_fields.h"
#include "base/json_strict.h"
#include "base/read_file.h"
#include "base/sha256.h"
#include "base/uuid.h"
#include "remote/connection/breakable_lock.h"
#include "remote/connection/servers.h"
#include "remote/execution/execution_request.h"

namespace zelqa::remote::execution {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr char kCancelUnconfirmedText[] =
    "取消未确认，请调用 execute_status 或 execute_cancel 核对。";
constexpr char kDetachedText[] = "本地连接已关闭；远端任务继续运行，重连后按 executionId 查询。";
constexpr char kTimedOutText[] =
    "仅结束等待，远端任务仍受跟踪。用 execute_status 查询，或 execute_cancel 停止；不要重复运行。";
constexpr char kPollFailedText[] = "连接中断；重连后用 execute_status 恢复，勿重复提交。";
constexpr char kFirstRequestFailedText[] =
    "请用 execute_status 核对；不要重复提交。相同命令将复用此任务。";
constexpr char kListingText[] =
    "选择 executionId 查询远端实时状态。这里列出本会话记录，不会重跑命令。";

// The pauses before the looks at a running run: the first at once, then
// longer ones, the last of them repeated. The start itself waits a little for
// the command's end, so a quick command needs no look at all.
constexpr std::array kPollPauses = {std::chrono::milliseconds(0), std::chrono::milliseconds(50),
                                    std::chrono::milliseconds(100), std::chrono::milliseconds(200),
                                    std::chrono::milliseconds(500)};

// How long a delivery waits at most for the calls of the same command that
// are deciding whether to attach: longer than one request's time-out.
constexpr auto kAttachingCallsWait = std::chrono::seconds(30);

std::string compact(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Records are guarded per path, across the threads of this process: the
// registry keeps a lock only while some call holds a reference to it, and
// `released` is notified whenever the last reference to one goes.
struct RecordLocks {
  std::mutex mutex;
  std::map<std::string, std::weak_ptr<connection::BreakableLock>> registry;  // guarded by `mutex`
  std::condition_variable released;
};
RecordLocks& record_locks() {
  static RecordLocks locks;
  return locks;
}

// Whether some call holds a reference to the lock at `path`, under the
// registry's mutex.
bool in_use(const RecordLocks& locks, const std::string& path) {
  const auto found = locks.registry.find(path);
  return found != locks.registry.end() && found->second.use_count() > 0;
}

std::shared_ptr<connection::BreakableLock> record_lock_for(const std::string& path) {
  RecordLocks& locks = record_locks();
  const std::lock_guard guard(locks.mutex);
  std::erase_if(locks.registry, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = locks.registry[path];
  if (auto lock = slot.lock()) return lock;
  // The count of references is zero before the deleter runs, and the deleter
  // takes the mutex before it notifies: a waiter either sees the count or is
  // waiting when the notice comes. No reference is ever dropped under the
  // mutex.
  std::shared_ptr<connection::BreakableLock> lock(
      new connection::BreakableLock(), [](connection::BreakableLock* gone) {
        delete gone;
        RecordLocks& all = record_locks();
        { const std::lock_guard notice(all.mutex); }
        all.released.notify_all();
      });
  slot = lock;
  return lock;
}

// Waits until no call holds a reference to the lock of the record at `path`
// (none holds the lock or waits for it), or until `give_up`.
void wait_until_unused(const std::string& path, Clock::time_point give_up) {
  RecordLocks& locks = record_locks();
  std::unique_lock hold(locks.mutex);
  locks.released.wait_until(hold, give_up, [&] { return !in_use(locks, path); });
}

// The record at `path` when it reads as a JSON object; anything else counts
// as no record.
std::optional<json> read_record(const std::filesystem::path& path) {
  const auto content = base::read_whole_file(path);
  if (!content) return std::nullopt;
  auto record = base::parse_json_strict(*content);
  if (!record || !record->is_object()) return std::nullopt;
  return std::move(*record);
}

base::Result<void> write_record(const std::filesystem::path& path, const json& record) {
  base::FileWriteOptions options;
  options.temporary_name = base::TemporaryName{.prefix = "", .suffix = ".tmp", .fresh_uuid = true};
  return base::write_file_atomically(path, compact(record), options);
}

bool ended(const std::string& state) {
  return state == "finished" || state == "cancelled" || state == "interrupted";
}

json unknown(const std::string& execution_id, const std::string& error, const char* recovery) {
  return json{{"executionId", execution_id},
              {"state", "unknown"},
              {"error", error},
              {"recovery", recovery}};
}

// Sets `marks` (each to true) in the record of `execution_id`, under the
// record lock held by the caller; a record that does not read, or that names
// another run, is left alone.
base::Result<void> mark_record(const std::filesystem::path& record_path,
                               const std::string& execution_id,
                               std::initializer_list<const char*> marks) {
  auto record = read_record(record_path);
  if (!record || base::member_or_null(*record, "executionId") != json(execution_id))
    return base::ok();
  for (const char* mark : marks) (*record)[mark] = true;
  return write_record(record_path, *record);
}

// The answer of a finished run whose record could be marked delivered (or
// not, `marked`): the status, with the write's error as a warning.
json finished_answer(const connection::ExecutionStatus& status, const base::Result<void>& marked) {
  json answer = connection::execution_status_json(status);
  if (!marked) answer["recordWarning"] = marked.error().message;
  return answer;
}

// Marks the record of a run whose finished status is being handed over, so
// that the next identical command runs afresh. A call of the same command
// that came while this one started the run (it holds the record's lock or
// waits for it) decides first, and attaches to the run: the record marked
// delivered before would start the command again.
base::Result<json> deliver_finished(const std::filesystem::path& record_path,
                                    const std::string& execution_id,
                                    const connection::ExecutionStatus& status) {
  wait_until_unused(record_path.string(), Clock::now() + kAttachingCallsWait);
  const auto lock = record_lock_for(record_path.string());
  const auto hold = lock->take();
  if (hold.broken()) return base::fail(kRecordUnusableText);
  return finished_answer(status, mark_record(record_path, execution_id, {"completedResponse"}));
}

// Sleeps `pause`, or less when the call is cancelled meanwhile.
void pause_unless_cancelled(const base::CallStops& stops, std::chrono::milliseconds pause) {
  if (pause.count() == 0) return;
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock hold(mutex);
  woken.wait_for(hold, stops.cancelled, pause, [] { return false; });
}

// The request of `action` for the run of `call` under `execution_id`.
base::Result<connection::ExecutionStatus> build_execution_request(
    connection::Servers& servers, const ExecuteCall& call, std::string_view execution_id,
    std::string_view action, ReplyLogs logs = ReplyLogs::always) {
  return execution::build_execution_request(servers, call.scope, execution_id, action, call.command,
                                            call.description.value_or(""), logs);
}

}  // namespace

std::filesystem::path execution_scope_dir(const std::filesystem::path& home,
                                          const ExecutionScope& scope) {
  return home / "ssh-executions" / execution_scope(home.string(), scope);
}

base::Result<json> durable_execute(connection::Servers& servers, const ExecuteCall& call,
                                   const base::CallStops& stops) {
  const auto refuse_when_interrupted = [&stops]() -> base::Result<void> {
    if (stops.cancelled.stop_requested()) return base::fail(kCancelledBeforeSubmitText);
    if (stops.input_closed.stop_requested()) return base::fail(kClosedBeforeSubmitText);
    return base::ok();
  };
  TRY(refuse_when_interrupted());

  const auto scope_dir = execution_scope_dir(servers.home(), call.scope);
  const std::string command_sha256 = base::sha256_hex(call.command);
  std::error_code error;
  std::filesystem::create_directories(scope_dir, error);
  if (error) return base::fail(error.message());
  const auto record_path = scope_dir / (command_sha256 + ".json");

  std::string execution_id;
  base::Result<connection::ExecutionStatus> first = base::fail("");
  // The start and the looks of the wait carry the logs only once the run
  // has ended: they are read once, with the status that ends the wait.
  constexpr ReplyLogs kWaitLogs = ReplyLogs::once_ended;
  {
    const auto lock = record_lock_for(record_path.string());
    const auto hold = lock->take();
    if (hold.broken()) return base::fail(kRecordUnusableText);
    TRY(refuse_when_interrupted());

    auto record = read_record(record_path);
    // Read before a delivered record counts as none: a recovery re-run may
    // still come back to the delivered run.
    const std::optional<json> stored = record;
    if (record && base::member_or_null(*record, "completedResponse") == json(true)) record.reset();
    const std::optional<RecoveryIds>& recovery = call.recovery;

    const std::optional<std::string>& argument_id = call.execution_id;
    std::string candidate;
    if (argument_id) {
      candidate = *argument_id;
    } else if (const auto recorded =
                   record ? base::member_string(*record, "executionId") : std::nullopt) {
      candidate = *recorded;
    } else if (recovery) {
      candidate = recovery->key;
    } else {
      candidate = base::new_uuid_text();
    }
    if (!valid_execution_id(candidate)) return base::fail(kExecutionIdInvalidText);

    bool receipt_existed = false;
    execution_id = candidate;
    if (recovery) {
      TRY_ASSIGN(const auto claim, claim_call_receipt(scope_dir / "calls", *recovery, candidate));
      execution_id = claim.execution_id;
      receipt_existed = claim.existed;
      if (!valid_execution_id(execution_id)) return base::fail(kExecutionIdInvalidText);
    }

    const bool acknowledged = stored &&
                              base::member_or_null(*stored, "executionId") == json(execution_id) &&
                              base::member_or_null(*stored, "startAcknowledged") == json(true);
    const bool reattach = receipt_existed || (record && !argument_id);
    if (reattach) first = build_execution_request(servers, call, execution_id, "status", kWaitLogs);
    if (reattach && !first && execution_missing(first.error()) && acknowledged) {
      // The server answered for this id before and has lost it since: the
      // run happened, so it is never started a second time.
      return unknown(execution_id, kRunRecordGoneText + first.error().message,
                     kRunRecordGoneRecoveryText);
    }
    // A start that never reached the server (the connection broke on its
    // way) leaves nothing to attach to: the id starts now. The server starts
    // an id at most once and only for its own command, so a start of it that
    // arrives as well runs nothing more.
    if (!reattach || (!first && execution_missing(first.error()))) {
      const json fresh = {{"commandSha256", command_sha256},
                          {"completedResponse", false},
                          {"description", id_json(call.description)},
                          {"executionId", execution_id},
                          {"sessionId", id_json(call.scope.session_id)}};
      TRY(write_record(record_path, fresh));
      first = build_execution_request(servers, call, execution_id, "start", kWaitLogs);
    }
    // A run that the start (or the first look) already found finished is
    // handed over now, when no other call of the command waits to decide:
    // its record is marked answered and delivered at once, under the lock
    // this call holds. A record that cannot be rewritten for an answered
    // start stays as it was, as for a start that never reached the server.
    if (first && first->state == "finished" && !stops.cancelled.stop_requested() &&
        !stops.input_closed.stop_requested() && lock.use_count() == 1) {
      const auto marked =
          acknowledged
              ? mark_record(record_path, execution_id, {"completedResponse"})
              : mark_record(record_path, execution_id, {"completedResponse", "startAcknowledged"});
      return finished_answer(*first, marked);
    }
    if (first && !acknowledged)
      static_cast<void>(mark_record(record_path, execution_id, {"startAcknowledged"}));
  }
  if (!first) return unknown(execution_id, first.error().message, kFirstRequestFailedText);

  connection::ExecutionStatus last = std::move(*first);
  // Whether `last` carries the run's logs so far.
  bool with_logs = ended(last.state);
  const std::int64_t limit = call.wait_seconds;
  const auto waiting_since = Clock::now();
  std::size_t looks = 0;
  for (;;) {
    if (ended(last.state)) {
      if (last.state == "finished" && !stops.cancelled.stop_requested() &&
          !stops.input_closed.stop_requested())
        return deliver_finished(record_path, execution_id, last);
      return connection::execution_status_json(last);
    }
    if (stops.cancelled.stop_requested()) {
      auto cancelled = build_execution_request(servers, call, execution_id, "cancel");
      if (!cancelled) {
        json answer = unknown(execution_id, cancelled.error().message, kCancelUnconfirmedText);
        answer["cancelRequested"] = true;
        return answer;
      }
      json answer = connection::execution_status_json(*cancelled);
      answer["cancelRequested"] = true;
      return answer;
    }
    const bool closed = stops.input_closed.stop_requested();
    const auto waited =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - waiting_since).count();
    const bool timed_out = limit != 0 && waited >= limit;
    if ((closed || timed_out) && !with_logs) {
      // The answer shows the run as it stands, with its output so far.
      auto whole = build_execution_request(servers, call, execution_id, "status");
      if (!whole) return unknown(execution_id, whole.error().message, kPollFailedText);
      last = std::move(*whole);
      with_logs = true;
      continue;
    }
    if (closed) {
      json answer = connection::execution_status_json(last);
      answer["detached"] = true;
      answer["recovery"] = kDetachedText;
      return answer;
    }
    if (timed_out) {
      json answer = connection::execution_status_json(last);
      answer["timedOut"] = true;
      answer["recovery"] = kTimedOutText;
      return answer;
    }
    pause_unless_cancelled(stops, kPollPauses[std::min(looks++, kPollPauses.size() - 1)]);
    if (stops.cancelled.stop_requested()) continue;
    auto polled = build_execution_request(servers, call, execution_id, "status", kWaitLogs);
    if (!polled) return unknown(execution_id, polled.error().message, kPollFailedText);
    last = std::move(*polled);
    with_logs = ended(last.state);
  }
}

base::Result<std::optional<std::string>> execution_calls_dir(connection::Servers& servers,
                                                             const ExecutionScope& scope,
                                                             std::string_view recovery_key,
                                                             std::string_view call_id,
                                                             std::string_view args_hash) {
  const RecoveryIds ids{std::string(recovery_key), std::string(call_id), std::string(args_hash)};
  auto bound = check_call_receipt(execution_scope_dir(servers.home(), scope) / "calls", ids);
  if (!bound) {
    if (bound.error().message == kReceiptMissingText) return std::optional<std::string>();
    return base::fail(bound.error().message);
  }
  return std::optional<std::string>(std::move(*bound));
}

base::Result<json> execute_status_or_cancel(connection::Servers& servers,
                                            const ExecutionLookup& lookup,
                                            std::string_view action) {
  const std::optional<std::string>& execution_id = lookup.execution_id;
  if (action == "status" && !execution_id) {
    json executions = json::array();
    std::error_code error;
    for (std::filesystem::directory_iterator
             it(execution_scope_dir(servers.home(), lookup.scope), error),
         end;
         !error && it != end; it.increment(error)) {
      std::error_code kind_error;
      if (!it->is_regular_file(kind_error)) continue;
      const auto content = base::read_whole_file(it->path());
      if (!content) continue;
      auto value = base::parse_json_strict(*content);
      if (value) executions.push_back(std::move(*value));
    }
    return json{{"executions", std::move(executions)}, {"recovery", kListingText}};
  }
  if (!execution_id) return base::fail(kExecutionIdMissingText);
  TRY_ASSIGN(const auto status,
             build_execution_request(servers, lookup.scope, *execution_id, action));
  return connection::execution_status_json(status);
}

}  // namespace zelqa::remote::execution

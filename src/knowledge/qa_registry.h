// The cloud questions of this process, by request id: the meeting point of
// the query job (submitted, its checkpoint, ended and saved), the event
// stream (where a cloud cancel goes), the "cancel" action and the pause of
// running work on sign-out or a lost login (`qa_cancel_all`). At most 32
// questions; an id is registered once; stale entries go after 600 s.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/result.h"
#include "knowledge/qa_cancel.h"

namespace zelqa::knowledge {

inline constexpr std::string_view kQaRequestStateText = "请求状态不可用";
inline constexpr std::string_view kQaTooManyText = "知识库请求过多，请稍后重试";
inline constexpr std::string_view kQaSubmittedText = "该查询已提交";

// The cancel flag shared by the entry and the job that runs its question.
using QaCancelFlag = std::shared_ptr<std::atomic<bool>>;

// One registered question, shared by the registry and everyone who handles it
// (also called the request entry, `QaRequestEntry`). `started` is when it was
// registered; what the job sets when it claims the question is `submitted`.
// The flags are atomic so that each party reads and sets them without the
// registry lock; the checkpoint and the cloud target each have their own lock,
// taken only while the registry lock is not held.
struct RunningQuery {
  explicit RunningQuery(base::Clock::MonotonicTime started);

  // When `qa_begin` registered it (monotonic).
  const base::Clock::MonotonicTime started;
  const QaCancelFlag cancelled;
  // Set once by the job that takes the question (an exchange: of two
  // submissions exactly one sees false).
  std::atomic<bool> submitted{false};
  // Set when the job is over, whatever the outcome.
  std::atomic<bool> ended{false};
  // True at registration; the job clears it when it starts and sets it to
  // whether its final record was written and flushed.
  std::atomic<bool> saved{true};

  // The question's checkpoint file, once the job has created it.
  void set_checkpoint(std::filesystem::path path);
  std::optional<std::filesystem::path> checkpoint() const;

  // Records where the question is sent, unless it is cancelled: under the
  // target's lock, false (nothing recorded) when `cancelled` is set, so a
  // cancel either sees the target or stops the question before it is sent.
  bool record_cloud_target(QaCloudTarget target);
  // Sets `cancelled` under the target's lock and answers the target.
  std::optional<QaCloudTarget> cancel_and_take_target();
  std::optional<QaCloudTarget> cloud_target() const;

  bool idle() const { return !submitted.load(); }
  bool settled() const { return ended.load() && saved.load(); }
  bool active() const { return submitted.load() && !settled(); }

 private:
  mutable std::mutex checkpoint_mutex_;
  std::optional<std::filesystem::path> checkpoint_;
  mutable std::mutex cloud_target_mutex_;
  std::optional<QaCloudTarget> cloud_target_;
};
using QaRequestEntry = RunningQuery;

struct QaRegistrySettings {
  std::size_t max_entries = 32;
  // Idle and settled entries at least this old are pruned by `qa_begin`.
  std::chrono::seconds prune_after{600};
  // How long `qa_cancel_all` waits for the cloud and the jobs.
  std::chrono::milliseconds cancel_all_limit{4000};
  // How often it looks again whether the jobs have ended.
  std::chrono::milliseconds join_poll{25};
  QaCancelSettings cancel;
};

// The registry of one process. Its lock is held only to look up, insert,
// remove, prune, or take all and put back; every change leaves the map whole,
// so the lock never becomes unusable.
class QaRequestRegistry {
 public:
  explicit QaRequestRegistry(std::shared_ptr<base::Clock> clock = nullptr, QaRegistrySettings settings = {});
  QaRequestRegistry(const QaRequestRegistry&) = delete;
  QaRequestRegistry& operator=(const QaRequestRegistry&) = delete;

  // The entry of a canonical request id, or null.
  std::shared_ptr<RunningQuery> find(std::string_view request_id) const;
  // Removes the id's entry only when it is `entry` itself; true when removed.
  bool remove_if_same(std::string_view request_id, const std::shared_ptr<RunningQuery>& entry);
  std::size_t size() const;

  // `qa_stop_flag`: set by `qa_cancel_all`; while set no question is begun.
  bool stop_flag() const { return stop_flag_.load(); }
  // Cleared by the sign-out and the pause once they are over.
  void clear_stop_flag() { stop_flag_.store(false); }

  base::Clock& clock() const { return *clock_; }
  const QaRegistrySettings& settings() const { return settings_; }

 private:
  friend base::Result<nlohmann::json> qa_begin(QaRequestRegistry&, std::string_view, const nlohmann::json&);
  friend bool qa_any_running(const QaRequestRegistry&);
  friend bool qa_cancel_all(QaRequestRegistry&);

  const std::shared_ptr<base::Clock> clock_;
  const QaRegistrySettings settings_;
  std::atomic<bool> stop_flag_{false};
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<RunningQuery>, std::less<>> entries_;  // guarded by `mutex_`
};

// The registry of this process, made on first use.
QaRequestRegistry& qa_request_registry();

// The "begin" action: registers the body's "requestId". {"ok": true}, or one
// of "请求标识无效", "QUERY_CANCELLED", "不支持此知识库操作",
// "知识库请求过多，请稍后重试".
base::Result<nlohmann::json> qa_begin(QaRequestRegistry& registry, std::string_view action,
                                      const nlohmann::json& body);

// Whether any registered question has not ended (one just begun counts).
bool qa_any_running(const QaRequestRegistry& registry);

// Waits until every task of `group` has finished, then until no entry is
// submitted without having ended, looking again every `poll`; gives up at
// `deadline`. True when both came about.
bool qa_join_wait(QaCancelGroup& group, std::span<const std::shared_ptr<RunningQuery>> entries, base::Clock& clock,
                  std::chrono::milliseconds poll, base::Clock::MonotonicTime deadline);

// Stops every question: sets the stop flag, takes every entry out, cancels
// each (on the hub too where it was sent), waits at most the limit (4 s) for
// the cancels and the jobs, flushes the checkpoints of jobs that ended
// unsaved, and puts the still-active entries back. True when none is active.
// Blocks its caller.
bool qa_cancel_all(QaRequestRegistry& registry);

}  // namespace zelqa::knowledge

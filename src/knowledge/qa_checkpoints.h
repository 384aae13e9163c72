// The journal of each cloud question, its checkpoint: one JSON Lines file per
// request id in "knowledge-checkpoints" of the account home, created new and
// only ever appended to, so that an answer that arrived but never reached the
// service can be offered again (`qa_local_drafts`). The writer flushes the
// records that matter on a crash at once and the streamed deltas at most
// about twice a second.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/result.h"

namespace zelqa::knowledge {

inline constexpr std::string_view kQaSaveRecordText = "无法保存问答记录";
inline constexpr std::string_view kQaCheckpointFolder = "knowledge-checkpoints";

// What `qa_local_drafts` reads at most.
inline constexpr std::uintmax_t kQaDraftFileBytes = 32'000'000;
inline constexpr std::size_t kQaDraftFiles = 100;

// One line of a checkpoint: {"event": …, "payload": …}.
struct QaCheckpointRecord {
  std::string event;
  nlohmann::json payload;
};

// The record's line: its compact JSON and a line feed.
std::string qa_checkpoint_line(const QaCheckpointRecord& record);

// The checkpoint file of a request id under the account home.
std::filesystem::path qa_checkpoint_path(const std::filesystem::path& account_home, std::string_view request_id);

struct QaCheckpointSettings {
  std::shared_ptr<base::Clock> clock;  // the system clock when absent
  std::chrono::milliseconds flush_interval{500};
};

// The open checkpoint file of one question and the time of its last flush to
// stable storage. Held by the query job for the question's life; the file
// closes when it is dropped.
class CheckpointWriter {
 public:
  CheckpointWriter(CheckpointWriter&& other) noexcept;
  CheckpointWriter& operator=(CheckpointWriter&& other) noexcept;
  CheckpointWriter(const CheckpointWriter&) = delete;
  CheckpointWriter& operator=(const CheckpointWriter&) = delete;
  ~CheckpointWriter();

  const std::filesystem::path& path() const { return path_; }
  // When the file was last flushed to stable storage (monotonic).
  base::Clock::MonotonicTime last_flush() const { return last_flush_; }

 private:
  friend base::Result<CheckpointWriter> qa_save_record(const std::filesystem::path&, std::string_view,
                                                       std::string_view, const nlohmann::json&,
                                                       QaCheckpointSettings);
  friend base::Result<void> qa_append_record(CheckpointWriter&, std::string_view, const nlohmann::json&);
  CheckpointWriter(int fd, std::filesystem::path path, QaCheckpointSettings settings);

  int fd_ = -1;
  std::filesystem::path path_;
  QaCheckpointSettings settings_;
  base::Clock::MonotonicTime last_flush_{};
};
using QaCheckpointWriter = CheckpointWriter;

// Creates "knowledge-checkpoints" and in it the request's file (never over an
// existing one), and writes the "request" record {"action", "body"}; or
// "无法保存问答记录".
base::Result<CheckpointWriter> qa_save_record(const std::filesystem::path& account_home, std::string_view request_id,
                                              std::string_view action, const nlohmann::json& body,
                                              QaCheckpointSettings settings = {});

// Appends one record, flushing it when the interval has passed since the last
// flush or the event is "request", "paused", "finished" or "complete"; or
// "无法保存问答记录".
base::Result<void> qa_append_record(CheckpointWriter& writer, std::string_view event, const nlohmann::json& payload);
inline base::Result<void> qa_write_record(CheckpointWriter& writer, std::string_view event,
                                          const nlohmann::json& payload) {
  return qa_append_record(writer, event, payload);
}

// Opens the existing file (never creating it) and flushes it to stable
// storage; true when both succeeded.
bool qa_flush_checkpoint(const std::filesystem::path& path);

// The `local_drafts` action: the newest unsent answer of the session named by
// the body's "id", as {"draft": null or {id, role, text, blocks, process}};
// fails only with "会话标识无效".
base::Result<nlohmann::json> qa_local_drafts(const std::filesystem::path& account_home, const nlohmann::json& body);

}  // namespace zelqa::knowledge

// The job of one cloud question ("chat" or "search" with a request id, and
// the search of "--chat-knowledge"): it claims the request id that "begin"
// registered, so that a question runs once and only once; opens the
// question's checkpoint; runs the call to the hub (qa_stream.h) while
// watching the cancel flag; closes the checkpoint with "finished" or
// "paused"; asks the hub to stop a streamed chat that failed on its own; and
// takes the question out of the registry once its final record is written,
// unless it was cancelled. Its `ended` flag, set last, is what the pause of
// running work waits for.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "knowledge/qa_cancel.h"
#include "knowledge/qa_checkpoints.h"
#include "knowledge/qa_client.h"
#include "knowledge/qa_registry.h"
#include "knowledge/qa_stream.h"

namespace zelqa::knowledge {

// What a job needs besides its question.
struct QaJobServices {
  QaRequestRegistry* registry = nullptr;  // the process's when null
  QaAccount account;
  QaStreamSettings stream;
  QaCheckpointSettings checkpoint;
  // Starts the cloud cancel of a streamed chat that failed, left to itself.
  std::function<void(QaCloudTarget target, std::string request_id)> start_cloud_cancel;
};

// One question: the root folder (the account home, under which the
// checkpoint lies), the action, the body as the page sent it, and for a chat
// the page's channel.
struct QaJobInput {
  std::filesystem::path root;
  std::string action;
  nlohmann::json body;
  std::optional<QaEventSink> channel;
};

// Runs the question to its end on the calling thread (a blocking-pool thread,
// or the main thread of "--chat-knowledge"). The service's final answer
// record, or one error text.
base::Result<nlohmann::json> qa_job_task(const QaJobServices& services, QaJobInput input);

}  // namespace zelqa::knowledge

/*
 * Runs one registered question from claim to final record. The job shares its registry entry with
 * whoever may cancel it: the atomic flags on the entry tell the canceller how far the job has
 * come, and the cancel flag tells the job to give up. The order of the steps matters, since the
 * claim comes before any work and the checkpoint is closed before the entry may leave the
 * registry.
 */
#include "knowledge/qa_query_job.h"

#include <memory>
#include <utility>

namespace zelqa::knowledge {
namespace {

using json = nlohmann::json;

// Sets `ended` when the job is over, however it leaves: it is what the pause
// of running work waits for, so no way out may skip it.
class EndsTheJob {
 public:
  explicit EndsTheJob(RunningQuery& entry) : entry_(entry) {}
  ~EndsTheJob() { entry_.ended.store(true); }
  EndsTheJob(const EndsTheJob&) = delete;
  EndsTheJob& operator=(const EndsTheJob&) = delete;

 private:
  RunningQuery& entry_;
};

// The call, watched for a cancel: a question cancelled before or while it ran
// ends with "QUERY_CANCELLED", whatever the call had come to.
base::Result<json> qa_stream_entry(const QaStreamCall& call) {
  if (call.entry.cancelled->load()) return base::fail(std::string(kQaCancelledText));
  auto outcome = qa_chat_stream(call);
  if (call.entry.cancelled->load()) return base::fail(std::string(kQaCancelledText));
  return outcome;
}

}  // namespace

base::Result<json> qa_job_task(const QaJobServices& services, QaJobInput input) {
  QaRequestRegistry& registry = services.registry != nullptr ? *services.registry : qa_request_registry();
  TRY_ASSIGN(const std::string request_id, qa_request_id(input.body));
  const std::shared_ptr<RunningQuery> entry = registry.find(request_id);
  if (!entry) return base::fail(std::string(kQaCancelledText));
  if (entry->cancelled->load()) return base::fail(std::string(kQaCancelledText));
  // The exchange lets exactly one caller through: the first reads false and goes on, a second with
  // the same id reads true and is refused.
  if (entry->submitted.exchange(true)) return base::fail(std::string(kQaSubmittedText));

  // Made only after the claim, so that a refused duplicate cannot mark the running job's entry as
  // ended.
  const EndsTheJob ends(*entry);
  const bool streamed = input.action == "chat" && input.channel.has_value();
  TRY_ASSIGN(const account::HubAccountRefs expected, services.account.refs());
  auto writer = qa_save_record(input.root, request_id, input.action, input.body, services.checkpoint);
  if (!writer) return base::fail(std::string(kQaSaveRecordText));
  // The path is set before `saved` drops, so that qa_cancel_all, on seeing this drop, also finds
  // the file to flush.
  entry->set_checkpoint(writer->path());
  entry->saved.store(false);

  const QaStreamCall call{.account = services.account,
                          .action = input.action,
                          .body = input.body,
                          .streamed = streamed,
                          .entry = *entry,
                          .channel = input.channel ? &*input.channel : nullptr,
                          .checkpoint = *writer,
                          .expected = expected,
                          .settings = services.stream};
  base::Result<json> outcome = qa_stream_entry(call);

  const bool saved = qa_append_record(*writer, outcome ? "finished" : "paused", json{{"saved", true}}).has_value();
  entry->saved.store(saved);

  // A cancelled question is left out because its canceller already takes the cloud target and
  // stops the hub itself.
  if (!outcome && streamed && !entry->cancelled->load() && services.start_cloud_cancel) {
    if (auto target = entry->cloud_target()) services.start_cloud_cancel(std::move(*target), request_id);
  }
  if (saved && !entry->cancelled->load()) registry.remove_if_same(request_id, entry);
  // A missing final record outweighs the outcome: even a successful answer is reported as a save
  // error, and the entry stays registered.
  if (!saved) return base::fail(std::string(kQaSaveRecordText));
  return outcome;
}

}  // namespace zelqa::knowledge

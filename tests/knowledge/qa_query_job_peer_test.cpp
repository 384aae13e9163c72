// A question as its job runs it against the test hub's question-answering
// service: the streamed chat (events recorded, then sent to the page), its
// ends (answers, service errors, a broken or closed stream, a gone page, a
// changed login, a cancel), the plain search and chat, and the job's claim
// of its request id.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/uuid.h"
#include "knowledge/qa_cancel.h"
#include "knowledge/qa_checkpoints.h"
#include "knowledge/qa_event_reader.h"
#include "knowledge/qa_query_job.h"
#include "knowledge/qa_registry.h"
#include "knowledge/qa_stream.h"
#include "peers/hub_qa_routes.h"
#include "peers/test_hub.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"
#include "testing/wait_limit.h"

namespace zelqa::knowledge {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using peers::HubReply;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Eq;
using ::testing::IsEmpty;
using zelqa::testing::FailsWith;
using zelqa::testing::HoldsValue;
using zelqa::testing::Succeeds;

using Events = std::vector<std::pair<std::string, json>>;

const account::HubAccountRefs kRefs{"account-ref-1", "epoch-1"};

json answer_delta(std::string text) { return json{{"content", std::move(text)}}; }
json complete(std::string answer) { return json{{"answer", std::move(answer)}, {"sources", peers::qa_sources()}}; }

std::vector<json> lines_of(const fs::path& file) {
  std::vector<json> records;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) records.push_back(json::parse(line));
  return records;
}

std::vector<std::string> names_of(const std::vector<json>& messages) {
  std::vector<std::string> names;
  for (const auto& message : messages) names.push_back(message.at("event").get<std::string>());
  return names;
}

class QaJob : public ::testing::Test {
 protected:
  void SetUp() override {
    auto hub = peers::TestHub::start();
    ASSERT_TRUE(hub) << hub.error().message;
    hub_ = std::move(*hub);
    hub_->add_account({"ann", "secret", "3f2504e0-4f89-41d3-9a0c-0305e82c3301", "user", {"qa"}});
    token_ = hub_->issue_tokens("ann").token;
    services_.registry = &registry_;
    services_.account.authorize = [this]() -> base::Result<account::HubCredentials> {
      if (on_authorize_) on_authorize_();
      return account::HubCredentials{hub_->address(), token_};
    };
    services_.account.refs = [this]() -> base::Result<account::HubAccountRefs> {
      std::lock_guard lock(mutex_);
      return refs_;
    };
    services_.start_cloud_cancel = [this](QaCloudTarget target, std::string request_id) {
      std::lock_guard lock(mutex_);
      cloud_cancels_.emplace_back(std::move(target), std::move(request_id));
    };
  }

  std::string begin() {
    const std::string id = base::new_uuid_text();
    EXPECT_THAT(qa_begin(registry_, "begin", json{{"requestId", id}}), Succeeds());
    return id;
  }

  json body(const std::string& id, std::string question = "what binds p53?") const {
    return json{{"question", std::move(question)}, {"requestId", id}, {"sessionId", session_}};
  }

  // The page's channel: records what arrives; refuses once `page_open_` is false.
  QaEventSink page() {
    return [this](nlohmann::ordered_json message) {
      std::function<void()> hook;
      {
        std::lock_guard lock(mutex_);
        if (!page_open_) return false;
        page_.push_back(json::parse(message.dump()));
        hook = on_page_message_;
      }
      if (hook) hook();
      return true;
    };
  }

  base::Result<json> ask(const std::string& id, std::string action = "chat", bool channel = true) {
    QaJobInput input{.root = home_.path(), .action = std::move(action), .body = body(id)};
    if (channel) input.channel = page();
    return qa_job_task(services_, std::move(input));
  }

  std::vector<json> page_messages() {
    std::lock_guard lock(mutex_);
    return page_;
  }
  std::size_t cloud_cancel_count() {
    std::lock_guard lock(mutex_);
    return cloud_cancels_.size();
  }
  fs::path checkpoint(const std::string& id) const { return qa_checkpoint_path(home_.path(), id); }

  testing::TempDir home_;
  std::unique_ptr<peers::TestHub> hub_;
  std::string token_;
  std::string session_ = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  QaRequestRegistry registry_;
  QaJobServices services_;
  std::mutex mutex_;
  account::HubAccountRefs refs_ = kRefs;
  bool page_open_ = true;
  std::vector<json> page_;
  std::function<void()> on_page_message_;
  std::function<void()> on_authorize_;
  std::vector<std::pair<QaCloudTarget, std::string>> cloud_cancels_;
};

// A streamed chat reaches the page event by event in the hub's order, each
// recorded in the checkpoint before it is sent; the answer is the "complete"
// payload with the suggested prompts, and the question leaves the registry.
TEST_F(QaJob, StreamedAnswerReachesThePageInOrderAndTheCheckpointHoldsIt) {
  const std::string id = begin();
  const auto result = ask(id);

  const Events sent = peers::qa_stream_events("what binds p53?");
  std::vector<json> expected;
  for (const auto& [name, payload] : sent) expected.push_back(json{{"event", name}, {"payload", payload}});
  json final = sent[sent.size() - 2].second;
  final["suggested_next"] = sent.back().second.at("prompts");
  EXPECT_THAT(result, HoldsValue(Eq(final)));
  EXPECT_THAT(page_messages(), ElementsAreArray(expected));

  const auto records = lines_of(checkpoint(id));
  ASSERT_EQ(records.size(), expected.size() + 2);
  EXPECT_EQ(records.front(), (json{{"event", "request"}, {"payload", {{"action", "chat"}, {"body", body(id)}}}}));
  EXPECT_EQ(std::vector<json>(records.begin() + 1, records.end() - 1), expected);
  EXPECT_EQ(records.back(), (json{{"event", "finished"}, {"payload", {{"saved", true}}}}));
  EXPECT_EQ(registry_.find(id), nullptr);

  const auto sent_requests = hub_->requests_to(peers::kHubQaStreamPath);
  ASSERT_EQ(sent_requests.size(), 1u);
  EXPECT_EQ(sent_requests[0].header("Authorization"), "Bearer " + token_);
  EXPECT_EQ(sent_requests[0].header("Accept"), "text/event-stream");
  EXPECT_EQ(sent_requests[0].json(), (json{{"question", "what binds p53?"},
                                           {"request_id", id},
                                           {"session_id", session_},
                                           {"use_llm", true}}));
  EXPECT_EQ(cloud_cancel_count(), 0u);
}

struct StreamCase {
  std::string name;
  HubReply reply;
  // The answer's "answer" member, or the error text.
  std::optional<std::string> answer;
  std::optional<std::string> error;
  std::vector<std::string> forwarded;
  std::optional<json> suggested;  // the answer's "suggested_next", when it has one
};

HubReply stream_of(const Events& events) { return peers::qa_stream_reply(events); }
HubReply cut(HubReply reply) {
  reply.cut_events = true;
  return reply;
}
HubReply typed(HubReply reply, std::string content_type) {
  reply.content_type = std::move(content_type);
  return reply;
}

std::vector<StreamCase> stream_cases() {
  const json progress{{"stage", "search"}, {"phase", "start"}, {"details", "x"}};
  const std::string long_prompt(8001, 'p');
  return {
      {"status 404 means no stream service", peers::qa_error_reply(404, "NOT_FOUND"), {}, std::string(kQaUnavailableText), {}, {}},
      {"status 405 means no stream service", HubReply::text(405, "no"), {}, std::string(kQaUnavailableText), {}, {}},
      {"status 402", HubReply::json(402, json::object()), {}, std::string(kQaBalanceText), {}, {}},
      {"status 500 with an HTML body", HubReply::text(500, "<html>oops</html>"), {}, std::string(kQaNotCompletedText), {}, {}},
      {"a JSON content type", typed(stream_of({{"complete", complete("a")}}), "application/json"), {},
       std::string(kQaStreamInvalidText), {}, {}},
      {"mixed-case event stream with a charset",
       typed(stream_of({{"answer_delta", answer_delta("a")}, {"complete", complete("a")}}),
             "Text/Event-Stream ; charset=utf-8"),
       "a", {}, {"answer_delta", "complete"}, {}},
      {"an error event in lower case", stream_of({{"progress", progress}, {"error", {{"code", "invalid_citation"}}}}), {},
       std::string(kQaInvalidCitationText), {"progress"}, {}},
      {"an error event with an unknown final code",
       stream_of({{"error", {{"code", "NOPE"}, {"retryable", false}}}}), {}, std::string(kQaFailedFinalText), {}, {}},
      {"a timeout event", stream_of({{"timeout", json::object()}}), {}, std::string(kQaTimeoutText), {}, {}},
      {"a delta without text content", stream_of({{"answer_delta", {{"content", 5}}}}), {},
       std::string(kQaStreamInvalidText), {}, {}},
      {"complete without a text answer", stream_of({{"complete", {{"answer", nullptr}}}}), {},
       std::string(kQaStreamInvalidText), {}, {}},
      {"complete with ok false is not forwarded",
       stream_of({{"answer_delta", answer_delta("a")}, {"complete", {{"answer", "a"}, {"ok", false}}}}), {},
       std::string(kQaNotCompletedText), {"answer_delta"}, {}},
      {"the stream ends before complete", stream_of({{"answer_delta", answer_delta("a")}}), {},
       std::string(kQaClosedEarlyText), {"answer_delta"}, {}},
      {"the stream breaks before complete",
       cut(stream_of({{"answer_delta", answer_delta("a")}, {"progress", progress}, {"complete", complete("ab")},
                      {"progress", progress}})),
       {}, std::string(kQaReadFailedText), {"answer_delta", "progress"}, {}},
      {"the stream breaks after complete",
       cut(stream_of({{"answer_delta", answer_delta("a")}, {"complete", complete("ab")}, {"progress", progress},
                      {"progress", progress}})),
       "ab", {}, {"answer_delta", "complete"}, {}},
      {"the body ends right after complete", stream_of({{"complete", complete("ab")}}), "ab", {}, {"complete"}, {}},
      {"four prompts: the first three qualifying ones, as sent",
       stream_of({{"complete", complete("ab")},
                   {"suggested_next", {{"prompts", {" one ", "  ", long_prompt, 7, "two", "three", "four"}}}}}),
       "ab", {}, {"complete", "suggested_next"}, json{" one ", "two", "three"}},
      {"prompts that all fail are ignored",
       stream_of({{"complete", complete("ab")}, {"suggested_next", {{"prompts", {"", long_prompt}}}}}), "ab", {},
       {"complete"}, {}},
  };
}

// Each way a streamed answer can end: what the page saw, the result, and
// the checkpoint's closing record; a failed streamed chat asks the hub to stop.
TEST_F(QaJob, StreamOutcomes) {
  for (const StreamCase& row : stream_cases()) {
    SCOPED_TRACE(row.name);
    {
      std::lock_guard lock(mutex_);
      page_.clear();
      cloud_cancels_.clear();
    }
    hub_->script("POST", peers::kHubQaStreamPath, row.reply);
    const std::string id = begin();
    const auto result = ask(id);
    if (row.error) {
      EXPECT_THAT(result, FailsWith(Eq(*row.error)));
    } else {
      ASSERT_THAT(result, Succeeds());
      EXPECT_EQ(result->at("answer"), *row.answer);
      if (row.suggested) {
        EXPECT_EQ(result->at("suggested_next"), *row.suggested);
        EXPECT_EQ(page_messages().back(), (json{{"event", "suggested_next"}, {"payload", {{"prompts", *row.suggested}}}}));
      } else {
        EXPECT_FALSE(result->contains("suggested_next"));
      }
    }
    EXPECT_THAT(names_of(page_messages()), ElementsAreArray(row.forwarded));
    const auto records = lines_of(checkpoint(id));
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().at("event"), row.error ? "paused" : "finished");
    // Every event the page saw is in the checkpoint.
    std::vector<json> recorded_events(records.begin() + 1, records.end() - 1);
    EXPECT_EQ(recorded_events, page_messages());
    EXPECT_EQ(cloud_cancel_count(), row.error ? 1u : 0u);
    if (row.error) {
      std::lock_guard lock(mutex_);
      EXPECT_EQ(cloud_cancels_.at(0).second, id);
      EXPECT_EQ(cloud_cancels_.at(0).first, (QaCloudTarget{hub_->address(), token_}));
    }
  }
}

// After "complete" the stream is read on for the suggested prompts only until
// the hold runs out: a hub that stays silent does not hold the answer.
TEST_F(QaJob, SilentHubAfterCompleteEndsAtTheHold) {
  services_.stream.hold = 200ms;
  HubReply reply = stream_of({{"complete", complete("ab")}, {"suggested_next", {{"prompts", {"late"}}}}});
  reply.event_gap = testing::kHangLimit;
  hub_->script("POST", peers::kHubQaStreamPath, reply);
  const auto result = ask(begin());
  ASSERT_THAT(result, Succeeds());
  EXPECT_EQ(result->at("answer"), "ab");
  EXPECT_FALSE(result->contains("suggested_next"));
}

// A page that stops taking messages ends the answer: the event it missed is
// in the checkpoint, the file ends "paused", the hub is asked once to stop,
// and the question is over and out of the registry.
TEST_F(QaJob, PageGoneEndsTheAnswer) {
  on_page_message_ = [this] { page_open_ = false; };
  const std::string id = begin();
  const std::shared_ptr<RunningQuery> entry = registry_.find(id);
  const auto result = ask(id);
  EXPECT_THAT(result, FailsWith(Eq(std::string(kQaStreamClosedText))));
  EXPECT_THAT(names_of(page_messages()), ElementsAre("progress"));
  const auto records = lines_of(checkpoint(id));
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[2].at("event"), "evidence");
  EXPECT_EQ(records[3].at("event"), "paused");
  EXPECT_EQ(cloud_cancel_count(), 1u);
  EXPECT_TRUE(entry->ended.load());
  EXPECT_TRUE(entry->saved.load());
  EXPECT_EQ(registry_.find(id), nullptr);
}

// A sign-in change during the answer drops the next piece that brings events:
// nothing of it reaches the page.
TEST_F(QaJob, LoginChangeDropsTheAnswer) {
  on_page_message_ = [this] { refs_.session_epoch = "epoch-2"; };
  HubReply reply = stream_of({{"answer_delta", answer_delta("a")}, {"answer_delta", answer_delta("b")},
                              {"complete", complete("ab")}});
  hub_->script("POST", peers::kHubQaStreamPath, reply);
  const std::string id = begin();
  EXPECT_THAT(ask(id), FailsWith(Eq(std::string(kQaLoginChangedText))));
  EXPECT_THAT(names_of(page_messages()), ElementsAre("answer_delta"));
  EXPECT_EQ(lines_of(checkpoint(id)).back().at("event"), "paused");
}

// A cancel while the hub sends nothing stops the question at once (not when
// the hub speaks again): "QUERY_CANCELLED", a "paused" record, no cloud
// cancel of the job's own (the cancel action sends it), and the cancel
// action takes the question out of the registry.
TEST_F(QaJob, CancelWhileTheHubIsSilent) {
  HubReply reply = stream_of({{"progress", {{"stage", "search"}}}, {"complete", complete("ab")}});
  reply.event_gap = testing::kHangLimit;
  hub_->script("POST", peers::kHubQaStreamPath, reply);
  const std::string id = begin();
  std::jthread canceller;
  on_page_message_ = [&] {
    canceller = std::jthread([&] { EXPECT_THAT(qa_cancel_action(registry_, json{{"requestId", id}}), Succeeds()); });
  };
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THAT(ask(id), FailsWith(Eq(std::string(kQaCancelledText))));
  EXPECT_LT(std::chrono::steady_clock::now() - started, testing::kHangLimit);
  canceller.join();
  EXPECT_EQ(lines_of(checkpoint(id)).back(), (json{{"event", "paused"}, {"payload", {{"saved", true}}}}));
  EXPECT_EQ(cloud_cancel_count(), 0u);
  EXPECT_EQ(hub_->count(std::string(peers::kHubQaCancelPrefix) + id), 1u);
  EXPECT_EQ(registry_.find(id), nullptr);
}

// A question cancelled after its job started but before it was sent never
// reaches the hub.
TEST_F(QaJob, CancelBeforeSendingSendsNothing) {
  const std::string id = begin();
  on_authorize_ = [this, id] { registry_.find(id)->cancel_and_take_target(); };
  EXPECT_THAT(ask(id), FailsWith(Eq(std::string(kQaCancelledText))));
  EXPECT_EQ(hub_->count(peers::kHubQaStreamPath), 0u);
  EXPECT_EQ(lines_of(checkpoint(id)).back().at("event"), "paused");
}

// A search, and a chat without a channel, are one plain call whose whole
// reply is one "complete" record; a failed one sends no cloud cancel.
TEST_F(QaJob, PlainCalls) {
  struct Row {
    std::string action;
    std::string path;
    std::optional<HubReply> reply;
    std::optional<std::string> error;
  };
  const std::vector<Row> rows = {
      {"search", "/api/qa/search", {}, {}},
      {"chat", "/api/qa/chat", {}, {}},
      {"search", "/api/qa/search", peers::qa_error_reply(500, "timeout"), std::string(kQaTimeoutText)},
      {"search", "/api/qa/search", HubReply::text(200, "not json"), std::string(kQaReplyInvalidText)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.action + (row.error ? " failing" : ""));
    hub_->clear_requests();
    if (row.reply) hub_->script("POST", row.path, *row.reply);
    const std::string id = begin();
    const auto result = ask(id, row.action, /*channel=*/false);
    const auto records = lines_of(checkpoint(id));
    if (row.error) {
      EXPECT_THAT(result, FailsWith(Eq(*row.error)));
      EXPECT_EQ(records.back().at("event"), "paused");
    } else {
      ASSERT_THAT(result, Succeeds());
      EXPECT_EQ(result->at("answer"), peers::qa_answer_text("what binds p53?"));
      ASSERT_EQ(records.size(), 3u);
      EXPECT_EQ(records[1], (json{{"event", "complete"}, {"payload", *result}}));
      EXPECT_EQ(records[2].at("event"), "finished");
    }
    ASSERT_EQ(hub_->requests_to(row.path).size(), 1u);
    EXPECT_EQ(hub_->requests_to(row.path)[0].json().at("use_llm"), row.action == "chat");
    EXPECT_EQ(hub_->count(peers::kHubQaStreamPath), 0u);
    EXPECT_EQ(cloud_cancel_count(), 0u);
  }
}

// A question runs once: an id never begun, or begun and finished, is
// "QUERY_CANCELLED" without a checkpoint; a second job for a running one
// answers "该查询已提交" and leaves the first undisturbed.
TEST_F(QaJob, ClaimsItsRequestIdOnce) {
  const std::string never = base::new_uuid_text();
  EXPECT_THAT(ask(never), FailsWith(Eq(std::string(kQaCancelledText))));
  EXPECT_FALSE(fs::exists(checkpoint(never)));

  HubReply slow = stream_of({{"progress", {{"stage", "search"}}}, {"complete", complete("ab")}});
  slow.event_gap = 300ms;
  hub_->script("POST", peers::kHubQaStreamPath, slow);
  const std::string id = begin();
  std::optional<base::Result<json>> second;
  on_page_message_ = [&] {
    if (!second) second = ask(id);
  };
  EXPECT_THAT(ask(id), Succeeds());
  ASSERT_TRUE(second.has_value());
  EXPECT_THAT(*second, FailsWith(Eq(std::string(kQaSubmittedText))));
  EXPECT_EQ(hub_->count(peers::kHubQaStreamPath), 1u);

  EXPECT_THAT(ask(id), FailsWith(Eq(std::string(kQaCancelledText))));
}

// A checkpoint file that exists already for the id is never written over.
TEST_F(QaJob, ExistingCheckpointIsKept) {
  const std::string id = begin();
  fs::create_directories(checkpoint(id).parent_path());
  std::ofstream(checkpoint(id)) << "old\n";
  EXPECT_THAT(ask(id), FailsWith(Eq(std::string(kQaSaveRecordText))));
  std::ifstream in(checkpoint(id));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "old\n");
  EXPECT_EQ(hub_->count(peers::kHubQaStreamPath), 0u);
}

}  // namespace
}  // namespace zelqa::knowledge

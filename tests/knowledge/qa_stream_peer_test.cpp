/*
 * Posts questions to the test hub over HTTP and runs the replies through the event reader, with no
 * query job in between. Each test collects the whole response body first and only then feeds it to
 * a reader, so the cutting into pieces is done by the test and not by the network. The good stream
 * must give back the hub's own event list, while the faults show which layer reports them: the
 * reader or the HTTP call.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "knowledge/qa_event_reader.h"
#include "knowledge/qa_test_account.h"
#include "net/http_client.h"
#include "peers/hub_qa_routes.h"
#include "peers/test_hub.h"

namespace zelqa::knowledge {
namespace {

using nlohmann::json;

// The test hub's streamed answer, as a real text/event-stream, read by the
// reader: the events the hub promises, in order.
class QaStreamPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    auto hub = peers::TestHub::start();
    ASSERT_TRUE(hub) << hub.error().message;
    hub_ = std::move(*hub);
    account_ = std::make_unique<test::QaTestAccount>(*hub_);
  }

  // The body comes back complete or the call fails, so a stream broken midway yields an error here
  // and no partial text. The request id is the same for every call.
  net::HttpResult ask(std::string_view question) {
    net::HttpRequest request;
    request.method = "POST";
    request.url = hub_->address() + std::string(peers::kHubQaStreamPath);
    request.headers = {{"Authorization", "Bearer " + account_->token()},
                       {"Accept", "text/event-stream"},
                       {"Content-Type", "application/json"}};
    request.body = json{{"question", question}, {"request_id", "7c9e6679-7425-40de-944b-e07fc1f90ae7"},
                        {"use_llm", true}}
                       .dump();
    request.use_proxy = false;
    return net::http_send(request);
  }

  std::unique_ptr<peers::TestHub> hub_;
  std::unique_ptr<test::QaTestAccount> account_;
};

std::vector<QaEvent> expected_events(std::string_view question) {
  std::vector<QaEvent> out;
  for (auto& [name, payload] : peers::qa_stream_events(question)) out.push_back({name, payload});
  return out;
}

TEST_F(QaStreamPeer, TheHubsStreamReadsAsItsEvents) {
  auto answer = ask("为什么天空是蓝的");
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->header("Content-Type"), "text/event-stream");
  QaEventReader reader;
  // Fed in small pieces, as a network delivers it.
  std::vector<QaEvent> events;
  // The cuts ignore line and event borders, so the reader must keep unfinished input between
  // calls; a 12-byte body would arrive as 5, 5 and 2 bytes.
  for (std::size_t at = 0; at < answer->body.size(); at += 5) {
    auto got = reader.feed(std::string_view(answer->body).substr(at, 5));
    ASSERT_TRUE(got) << got.error().message;
    events.insert(events.end(), got->begin(), got->end());
  }
  EXPECT_EQ(events, expected_events("为什么天空是蓝的"));
  std::string text;
  for (const auto& e : events) {
    if (e.name == "answer_delta") text += e.payload["content"].get<std::string>();
  }
  EXPECT_EQ(text, peers::qa_answer_text("为什么天空是蓝的"));
}

// The scripted faults of the stream: an error event, a malformed event, a
// stream cut off in the middle.
TEST_F(QaStreamPeer, TheHubsScriptedFaultsReachTheReader) {
  // The replies are used up in the order they are scripted, one per request, so the blocks below
  // must keep this order.
  const std::string path(peers::kHubQaStreamPath);
  hub_->script("POST", path,
               peers::qa_stream_reply({{"progress", json{{"stage", "s"}}}, {"error", json{{"code", "UPSTREAM_DOWN"}}}}));
  // The framing is well formed and 42 is valid JSON, but it is not an object, and the reader
  // refuses it.
  hub_->script("POST", path, peers::qa_raw_stream_reply({"event: progress\ndata: 42\n\n"}));
  hub_->script("POST", path, peers::HubReply::cut_stream());
  {
    SCOPED_TRACE("error");
    auto answer = ask("q");
    ASSERT_TRUE(answer);
    QaEventReader reader;
    auto events = reader.feed(answer->body);
    ASSERT_TRUE(events);
    ASSERT_EQ(events->size(), 2u);
    // To the reader an error event is an ordinary one: the feed succeeds and its meaning is left
    // to the caller.
    EXPECT_EQ(events->back(), (QaEvent{"error", {{"code", "UPSTREAM_DOWN"}}}));
  }
  {
    SCOPED_TRACE("malformed");
    auto answer = ask("q");
    ASSERT_TRUE(answer);
    QaEventReader reader;
    EXPECT_FALSE(reader.feed(answer->body));
  }
  {
    SCOPED_TRACE("cut off");
    auto answer = ask("q");
    ASSERT_FALSE(answer);
    // The break comes after the response head, which tells it apart from a hub that never
    // answered.
    EXPECT_TRUE(answer.error().head_received);
  }
}

}  // namespace
}  // namespace zelqa::knowledge

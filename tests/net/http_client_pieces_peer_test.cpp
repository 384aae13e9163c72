// The HTTP client handing a successful body over piece by piece as it
// arrives, and giving a request up on a condition of the caller's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "net/http_client.h"
#include "peers/test_hub.h"
#include "testing/wait_limit.h"

namespace zelqa::net {
namespace {

using namespace std::chrono_literals;
using peers::HubReply;
using peers::TestHub;
using ::testing::ElementsAre;

class HttpPieces : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = TestHub::start();
    ASSERT_TRUE(started) << started.error().message;
    hub_ = std::move(*started);
  }

  HttpRequest request() const {
    HttpRequest r;
    r.url = hub_->address() + "/s";
    r.use_proxy = false;
    return r;
  }

  static HubReply events(std::vector<std::string> chunks, std::chrono::milliseconds gap = 0ms) {
    HubReply reply;
    reply.content_type = "text/event-stream";
    reply.events = std::move(chunks);
    reply.event_gap = gap;
    return reply;
  }

  std::unique_ptr<TestHub> hub_;
};

// The head reaches its receiver once, before any of the body; the body
// reaches its receiver whole and in order, with the answer's status and
// headers, and is not collected, whatever the status (a refusal's body too,
// which a streaming caller reads under its own cap).
TEST_F(HttpPieces, HeadThenBodyGoToTheirReceivers) {
  hub_->script("GET", "/s", events({"one\n", "two\n", "three\n"}, 20ms));
  std::vector<int> heads;
  std::string received;
  int status_seen = 0;
  std::string type_seen;
  HttpRequest r = request();
  r.on_head = [&](const HttpResponse& head) {
    EXPECT_TRUE(received.empty());
    heads.push_back(head.status);
    return true;
  };
  r.on_body_piece = [&](const HttpResponse& head, std::string_view piece) {
    status_seen = head.status;
    type_seen = std::string(head.header("Content-Type").value_or(""));
    received += piece;
    return true;
  };
  auto answer = http_send(r);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(heads, std::vector<int>{200});
  EXPECT_EQ(received, "one\ntwo\nthree\n");
  EXPECT_EQ(status_seen, 200);
  EXPECT_EQ(type_seen, "text/event-stream");
  EXPECT_TRUE(answer->body.empty());

  hub_->script("GET", "/s", HubReply::json(404, {{"error", "gone"}}));
  heads.clear();
  received.clear();
  auto refused = http_send(r);
  ASSERT_TRUE(refused) << refused.error().message;
  EXPECT_EQ(refused->status, 404);
  EXPECT_EQ(heads, std::vector<int>{404});
  EXPECT_EQ(received, R"({"error":"gone"})");
  EXPECT_EQ(status_seen, 404);
  EXPECT_TRUE(refused->body.empty());
}

// A receiver that answers false gives the request up at once, the head
// having arrived; so does a stop condition while the server is silent, and
// a head receiver's false.
TEST_F(HttpPieces, ReceiverAndConditionStopTheRequest) {
  hub_->script("GET", "/s", events({"one\n", "two\n"}, testing::kHangLimit));
  HttpRequest r = request();
  std::vector<std::string> pieces;
  r.on_body_piece = [&](const HttpResponse&, std::string_view piece) {
    pieces.emplace_back(piece);
    return false;
  };
  auto stopped = http_send(r);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, HttpErrorKind::stopped);
  EXPECT_TRUE(stopped.error().head_received);
  EXPECT_THAT(pieces, ElementsAre("one\n"));

  hub_->script("GET", "/s", events({"one\n", "two\n"}, testing::kHangLimit));
  pieces.clear();
  bool silent = false;
  r.on_body_piece = [&](const HttpResponse&, std::string_view piece) {
    pieces.emplace_back(piece);
    silent = true;
    return true;
  };
  r.stop_when = [&] { return silent; };
  const auto started = std::chrono::steady_clock::now();
  auto given_up = http_send(r);
  ASSERT_FALSE(given_up);
  EXPECT_EQ(given_up.error().kind, HttpErrorKind::stopped);
  EXPECT_LT(std::chrono::steady_clock::now() - started, testing::kHangLimit);
  EXPECT_THAT(pieces, ElementsAre("one\n"));

  // A head receiver's false gives up before any of the body.
  hub_->script("GET", "/s", events({"one\n", "two\n"}, 20ms));
  pieces.clear();
  r.stop_when = nullptr;
  r.on_head = [](const HttpResponse&) { return false; };
  auto refused_head = http_send(r);
  ASSERT_FALSE(refused_head);
  EXPECT_EQ(refused_head.error().kind, HttpErrorKind::stopped);
  EXPECT_TRUE(pieces.empty());
}

}  // namespace
}  // namespace zelqa::net

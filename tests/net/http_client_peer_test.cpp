#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "base/thread_role.h"
#include "net/http_client.h"
#include "os/environment.h"
#include "peers/test_hub.h"

namespace zelqa::net {
namespace {

using namespace std::chrono_literals;
using peers::HubReply;
using peers::TestHub;

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = TestHub::start();
    ASSERT_TRUE(started) << started.error().message;
    hub_ = std::move(*started);
  }

  HttpRequest request(std::string path) {
    HttpRequest r;
    r.url = hub_->address() + path;
    return r;
  }

  std::unique_ptr<TestHub> hub_;
};

// A POST carries method, headers and body to the server, and the answer comes
// back with its status, headers and body.
TEST_F(HttpClientTest, SendsRequestAndReturnsAnswer) {
  hub_->script("POST", "/x", HubReply::json(201, {{"made", true}}));
  HttpRequest r = request("/x?q=1");
  r.method = "POST";
  r.headers = {{"Content-Type", "application/json"}, {"X-Empty", ""}};
  r.body = R"({"a":1})";
  auto answer = http_send(r);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 201);
  EXPECT_EQ(answer->body, R"({"made":true})");
  EXPECT_EQ(answer->header("content-type"), "application/json");

  auto seen = hub_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/x?q=1");
  EXPECT_EQ(seen[0].body, R"({"a":1})");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("X-Empty"), "");
  EXPECT_EQ(seen[0].header("Expect"), std::nullopt);
}

using HttpClientDeathTest = HttpClientTest;

// A request waits for the network, so on the window thread it ends the
// program before anything is sent; on any other thread it is answered.
TEST_F(HttpClientDeathTest, RequestOnTheWindowThreadAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  hub_->script("GET", "/w", HubReply::json(200, {{"ok", true}}));
  EXPECT_DEATH(
      {
        base::WindowThreadScope window;
        (void)http_send(request("/w"));
      },
      "must not run on the window thread");
  EXPECT_TRUE(hub_->requests().empty());
  const auto answer = http_send(request("/w"));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 200);
}

// Methods other than GET and POST, and a POST without body, are sent as such.
TEST_F(HttpClientTest, SendsOtherMethods) {
  for (std::string method : {"PATCH", "DELETE", "PUT", "POST", "GET"}) {
    SCOPED_TRACE(method);
    hub_->clear_requests();
    hub_->script(method, "/m", HubReply::json(200, {{"ok", true}}));
    HttpRequest r = request("/m");
    r.method = method;
    ASSERT_TRUE(http_send(r));
    auto seen = hub_->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, method);
    EXPECT_EQ(seen[0].body, "");
  }
}

// With redirects off a 302 comes back as it is; with them on it is followed.
TEST_F(HttpClientTest, RedirectsFollowedOnlyWhenAllowed) {
  HubReply moved = HubReply::text(302, "", "text/plain");
  moved.headers = {{"Location", "/api/auth/status"}};
  hub_->script("GET", "/old", moved, 2);

  HttpRequest r = request("/old");
  r.follow_redirects = false;
  auto direct = http_send(r);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->status, 302);
  EXPECT_EQ(hub_->count("/api/auth/status"), 0u);

  r.follow_redirects = true;
  auto followed = http_send(r);
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->status, 200);
  EXPECT_EQ(hub_->count("/api/auth/status"), 1u);
}

// With skip_error_body the answer of a failing status returns at its headers,
// even when its body would never finish arriving.
TEST_F(HttpClientTest, ErrorBodyNotRead) {
  HubReply slow = HubReply::text(500, std::string(1000, 'x'), "text/plain");
  slow.stall_body = 3s;
  hub_->script("GET", "/e", slow, 2);
  HttpRequest r = request("/e");
  r.skip_error_body = true;
  auto answer = http_send(r);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 500);
  EXPECT_EQ(answer->body, "");

  r.skip_error_body = false;
  r.total_timeout = 1s;
  auto waited = http_send(r);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().kind, HttpErrorKind::timeout);
}

// Each failure before a complete answer is told apart by its kind.
TEST_F(HttpClientTest, FailureKinds) {
  hub_->script("GET", "/late", HubReply::late(3s));
  HttpRequest late = request("/late");
  late.total_timeout = 300ms;
  auto timed_out = http_send(late);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, HttpErrorKind::timeout);

  HubReply stalled = HubReply::json(200, {{"ok", true}, {"padding", std::string(200, 'p')}});
  stalled.stall_body = 3s;
  hub_->script("GET", "/stall", stalled);
  HttpRequest stall = request("/stall");
  stall.total_timeout = 300ms;
  auto body_timeout = http_send(stall);
  ASSERT_FALSE(body_timeout);
  EXPECT_EQ(body_timeout.error().kind, HttpErrorKind::timeout);

  hub_->script("GET", "/drop", HubReply::dropped());
  auto dropped = http_send(request("/drop"));
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().kind, HttpErrorKind::transfer);

  hub_->script("GET", "/big", HubReply::text(200, std::string(5000, 'b'), "text/plain"));
  HttpRequest big = request("/big");
  big.max_response_bytes = 4096;
  auto too_large = http_send(big);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().kind, HttpErrorKind::too_large);

  HttpRequest bad_url = request("");
  bad_url.url = "http://[::1";
  auto malformed = http_send(bad_url);
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().kind, HttpErrorKind::setup);

  HttpRequest bad_header = request("/h");
  bad_header.headers = {{"Authorization", "Bearer a\r\nX-Injected: 1"}};
  auto refused_header = http_send(bad_header);
  ASSERT_FALSE(refused_header);
  EXPECT_EQ(refused_header.error().kind, HttpErrorKind::setup);
  EXPECT_EQ(hub_->count("/h"), 0u);

  HttpRequest other_scheme = request("");
  other_scheme.url = "file:///etc/passwd";
  auto refused_scheme = http_send(other_scheme);
  ASSERT_FALSE(refused_scheme);
  EXPECT_EQ(refused_scheme.error().kind, HttpErrorKind::setup);
}

// A failure tells whether the answer's head had all arrived: it had for a
// body cut short or stalled past the time-out (also after a redirect was
// followed), not for a connection dropped or answered too late.
TEST_F(HttpClientTest, FailureTellsWhetherTheHeadArrived) {
  HubReply stalled = HubReply::json(200, {{"ok", true}, {"padding", std::string(200, 'p')}});
  stalled.stall_body = 3s;
  HubReply redirect = HubReply::text(302, "", "text/plain");
  redirect.headers = {{"Location", "/cut"}};
  struct Case {
    std::string label;
    std::string path;
    HubReply reply;
    HttpErrorKind kind;
    bool head_received;
  };
  const std::vector<Case> cases = {
      {"body cut short", "/cut", HubReply::cut(200, {{"padding", std::string(2000, 'c')}}),
       HttpErrorKind::transfer, true},
      {"refusal cut short", "/cut", HubReply::cut(429, {{"padding", std::string(2000, 'c')}}),
       HttpErrorKind::transfer, true},
      {"body stalled", "/stall", stalled, HttpErrorKind::timeout, true},
      {"dropped before the head", "/drop", HubReply::dropped(), HttpErrorKind::transfer, false},
      {"head too late", "/late", HubReply::late(3s), HttpErrorKind::timeout, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    hub_->script("GET", c.path, c.reply);
    HttpRequest r = request(c.path);
    // Short only where the limit is what fails the request: a cut or a drop
    // must be seen as one however long a busy machine takes to see it.
    if (c.kind == HttpErrorKind::timeout) r.total_timeout = 300ms;
    auto answer = http_send(r);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, c.kind);
    EXPECT_EQ(answer.error().head_received, c.head_received);
  }

  hub_->script("GET", "/moved", redirect);
  hub_->script("GET", "/cut", HubReply::cut(200, {{"padding", std::string(2000, 'c')}}));
  auto followed = http_send(request("/moved"));
  ASSERT_FALSE(followed);
  EXPECT_TRUE(followed.error().head_received);
  // The redirect's own head does not count for the answer that follows it.
  hub_->script("GET", "/moved", redirect);
  hub_->script("GET", "/cut", HubReply::late(3s));
  HttpRequest late_after_redirect = request("/moved");
  late_after_redirect.total_timeout = 300ms;
  auto timed_out_after_redirect = http_send(late_after_redirect);
  ASSERT_FALSE(timed_out_after_redirect);
  EXPECT_EQ(timed_out_after_redirect.error().kind, HttpErrorKind::timeout);
  EXPECT_FALSE(timed_out_after_redirect.error().head_received);
}

// A request with a stop flag runs as any other while the flag stays false
// (its answer and its time-out), is not sent when the flag is already set, and
// is given up when the flag is set while the peer is silent,
// long before the peer would have answered.
TEST_F(HttpClientTest, StopFlagGivesTheRequestUp) {
  std::atomic<bool> stop{false};
  HttpRequest plain = request("/api/auth/status");
  plain.stop = &stop;
  auto answered = http_send(plain);
  ASSERT_TRUE(answered) << answered.error().message;
  EXPECT_EQ(answered->status, 200);

  hub_->script("GET", "/late", HubReply::late(3s));
  HttpRequest late = request("/late");
  late.stop = &stop;
  late.total_timeout = 300ms;
  auto timed_out = http_send(late);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, HttpErrorKind::timeout);

  stop = true;
  hub_->clear_requests();
  auto not_sent = http_send(plain);
  ASSERT_FALSE(not_sent);
  EXPECT_EQ(not_sent.error().kind, HttpErrorKind::stopped);
  EXPECT_EQ(hub_->count("/api/auth/status"), 0u);

  // The peer would answer only after a hang's bound; the flag is set once the
  // request has arrived, so only the stop can end the call in time.
  HubReply stalled = HubReply::json(200, {{"padding", std::string(200, 'p')}});
  stalled.stall_body = 600s;
  HubReply silent = HubReply::late(600s);
  struct Case {
    std::string label;
    HubReply reply;
  };
  for (Case c : {Case{"no head yet", silent}, Case{"body stalled", stalled}}) {
    SCOPED_TRACE(c.label);
    stop = false;
    c.reply.on_arrival = [&stop] { stop = true; };
    hub_->script("GET", "/slow", c.reply);
    HttpRequest slow = request("/slow");
    slow.stop = &stop;
    slow.total_timeout = 600s;
    const auto started = std::chrono::steady_clock::now();
    auto stopped = http_send(slow);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, HttpErrorKind::stopped);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 120s);
  }
}

// A port where nothing listens is a connection failure, not a time-out.
TEST(HttpClient, ClosedPortIsConnectFailure) {
  std::string address;
  {
    auto hub = TestHub::start();
    ASSERT_TRUE(hub);
    address = (*hub)->address();
  }
  HttpRequest r;
  r.url = address + "/";
  r.total_timeout = 5s;
  auto answer = http_send(r);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().kind, HttpErrorKind::connect);
}

// A request without proxy ignores the proxy that the environment names; one
// with proxies goes to that proxy.
TEST_F(HttpClientTest, ProxyFromEnvironmentOnlyWhenAllowed) {
  std::string dead_proxy;
  {
    auto other = TestHub::start();
    ASSERT_TRUE(other);
    dead_proxy = (*other)->address();
  }
  const auto saved_proxy = os::get_env("http_proxy");
  const auto saved_no_proxy = os::get_env("no_proxy");
  const auto saved_no_proxy_upper = os::get_env("NO_PROXY");
  os::set_env("http_proxy", dead_proxy);
  os::unset_env("no_proxy");
  os::unset_env("NO_PROXY");

  HttpRequest r = request("/api/auth/status");
  r.use_proxy = false;
  auto direct = http_send(r);
  r.use_proxy = true;
  auto proxied = http_send(r);

  if (saved_proxy)
    os::set_env("http_proxy", *saved_proxy);
  else
    os::unset_env("http_proxy");
  if (saved_no_proxy) os::set_env("no_proxy", *saved_no_proxy);
  if (saved_no_proxy_upper) os::set_env("NO_PROXY", *saved_no_proxy_upper);

  ASSERT_TRUE(direct) << direct.error().message;
  EXPECT_EQ(direct->status, 200);
  ASSERT_FALSE(proxied);
  EXPECT_EQ(proxied.error().kind, HttpErrorKind::connect);
  EXPECT_EQ(hub_->count("/api/auth/status"), 1u);
}

}  // namespace
}  // namespace zelqa::net

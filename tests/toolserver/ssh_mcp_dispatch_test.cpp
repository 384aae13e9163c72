// The request loop of "--ssh-mcp" in this process, over pipes, with a handler
// that holds each request until the test releases it or its stops are asked: the
// in-flight limit, request keys, cancellation and the end of the input.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/wait_limit.h"
#include "toolserver/mcp_request_key.h"
#include "toolserver/ssh_mcp.h"

namespace zelqa::toolserver {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr char kBusyHead[] =
    R"({"error":{"code":-32000,"message":"请求过多或编号重复，请等待当前操作"},"id":)";

// Holds every tool call until its key is released, its call is cancelled or
// the input ends, then answers which of its stops were asked.
class HeldRequests {
 public:
  json handle(const SshMcpConfig&, const json& request, const base::CallStops& stops) {
    const std::string key = mcp_request_key(request.at("id"));
    // The protocol's other requests are answered without waiting.
    if (request.value("method", "") != "tools/call")
      return {{"id", request.at("id")}, {"jsonrpc", "2.0"}, {"result", "at once"}};
    const auto wake = [this] {
      const std::lock_guard lock(mutex_);
      changed_.notify_all();
    };
    const std::stop_callback on_cancel(stops.cancelled, wake);
    const std::stop_callback on_close(stops.input_closed, wake);
    std::unique_lock lock(mutex_);
    ++started_;
    changed_.notify_all();
    changed_.wait_for(lock, testing::kHangLimit, [&] {
      return released_.contains(key) || stops.cancelled.stop_requested() ||
             stops.input_closed.stop_requested();
    });
    released_.erase(key);
    return {{"id", request.at("id")},
            {"jsonrpc", "2.0"},
            {"result",
             {{"cancelled", stops.cancelled.stop_requested()},
              {"closed", stops.input_closed.stop_requested()}}}};
  }

  void release(const std::string& key) {
    const std::lock_guard lock(mutex_);
    released_.insert(key);
    changed_.notify_all();
  }

  bool wait_started(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, testing::kHangLimit, [&] { return started_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> released_;
  int started_ = 0;
};

// The loop on a thread of its own, fed and read through pipes.
class Server {
 public:
  explicit Server(HeldRequests& held, McpAtOnceHandler at_once = {})
      : at_once_(std::move(at_once)) {
    std::signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(::pipe2(input_, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(output_, O_CLOEXEC), 0);
    loop_ = std::thread([this, &held] {
      mcp_dispatch_loop(
          input_[0], output_[1], SshMcpConfig{},
          [&held](const SshMcpConfig& config, const json& request, const base::CallStops& stops) {
            return held.handle(config, request, stops);
          },
          at_once_);
    });
  }

  ~Server() {
    if (loop_.joinable()) finish();
    ::close(output_[0]);
  }

  void send(const std::string& line) {
    const std::string bytes = line + "\n";
    EXPECT_EQ(::write(input_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  ssize_t write_raw(const std::string& bytes) {
    return ::write(input_[1], bytes.data(), bytes.size());
  }

  // The next reply line, as written; nullopt when none comes before a hang.
  std::optional<std::string> next_line() {
    const auto deadline = Clock::now() + testing::kHangLimit;
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      pollfd ready{.fd = output_[0], .events = POLLIN, .revents = 0};
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0)
        return std::nullopt;
      char chunk[4096];
      const ssize_t got = ::read(output_[0], chunk, sizeof chunk);
      if (got <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
  }

  json next_reply() {
    const auto line = next_line();
    EXPECT_TRUE(line.has_value()) << "no reply line";
    return line ? json::parse(*line) : json();
  }

  // Ends the input, waits for the loop to return and gives what it wrote
  // that was not read yet.
  std::string finish() {
    ::close(input_[1]);
    loop_.join();
    ::close(output_[1]);
    std::string rest = buffer_;
    buffer_.clear();
    char chunk[4096];
    ssize_t got;
    while ((got = ::read(output_[0], chunk, sizeof chunk)) > 0)
      rest.append(chunk, static_cast<std::size_t>(got));
    return rest;
  }

 private:
  McpAtOnceHandler at_once_;
  int input_[2] = {-1, -1};
  int output_[2] = {-1, -1};
  std::thread loop_;
  std::string buffer_;
};

// A tool call, which runs on a worker of its own.
std::string request(const std::string& id) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call"})";
}

json held_result(bool cancelled, bool closed) {
  return {{"cancelled", cancelled}, {"closed", closed}};
}

// With 32 requests held, a 33rd is refused at once without running; once one
// of the 32 has answered, a new request is admitted again.
TEST(SshMcpDispatch, AdmitsThirtyTwoRequestsAndRefusesOneMore) {
  HeldRequests held;
  Server server(held);
  for (int i = 0; i < 32; ++i) server.send(request(std::to_string(i)));
  ASSERT_TRUE(held.wait_started(32));
  server.send(request("32"));
  EXPECT_EQ(server.next_line(), std::string(kBusyHead) + R"(32,"jsonrpc":"2.0"})");

  held.release("0");
  EXPECT_EQ(server.next_line(),
            R"({"id":0,"jsonrpc":"2.0","result":{"cancelled":false,"closed":false}})");
  server.send(request("32"));
  ASSERT_TRUE(held.wait_started(33));

  std::set<int> answered;
  for (int i = 1; i <= 32; ++i) held.release(std::to_string(i));
  for (int i = 1; i <= 32; ++i) {
    const json reply = server.next_reply();
    EXPECT_EQ(reply["result"], held_result(false, false));
    answered.insert(reply["id"].get<int>());
  }
  EXPECT_EQ(answered.size(), 32u);
  EXPECT_EQ(server.finish(), "");
}

// A request other than a tool call is answered while tool calls are held,
// but it is refused like one when its id is in flight or 32 calls are.
TEST(SshMcpDispatch, AnswersOtherRequestsAtOnceWithinTheSameLimits) {
  HeldRequests held;
  Server server(held);
  const auto ping = [](const std::string& id) {
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})";
  };
  const auto at_once = [](const json& id) {
    return json({{"id", id}, {"jsonrpc", "2.0"}, {"result", "at once"}});
  };
  server.send(request("1"));
  ASSERT_TRUE(held.wait_started(1));
  server.send(ping("2"));
  EXPECT_EQ(server.next_reply(), at_once(2));
  server.send(ping("1"));
  EXPECT_EQ(server.next_line(), std::string(kBusyHead) + R"(1,"jsonrpc":"2.0"})");
  for (int i = 2; i < 33; ++i) server.send(request(std::to_string(100 + i)));
  ASSERT_TRUE(held.wait_started(32));
  server.send(ping("3"));
  EXPECT_EQ(server.next_line(), std::string(kBusyHead) + R"(3,"jsonrpc":"2.0"})");
  held.release("1");
  EXPECT_EQ(server.next_reply(),
            json({{"id", 1}, {"jsonrpc", "2.0"}, {"result", held_result(false, false)}}));
  server.send(ping("1"));
  EXPECT_EQ(server.next_reply(), at_once(1));
  for (int i = 2; i < 33; ++i) held.release(std::to_string(100 + i));
  for (int i = 2; i < 33; ++i) EXPECT_FALSE(server.next_reply().contains("error"));
  EXPECT_EQ(server.finish(), "");
}

// A tool call that the at-once handler answers is answered while other calls
// are held, by the reading thread and never by a worker, within the limits
// of every request: refused when its id is in flight or 32 calls are. A call
// that the handler leaves runs on a worker, and the handler sees no other
// request.
TEST(SshMcpDispatch, AnswersACallThatNeedsNoWaitAtOnceWithinTheSameLimits) {
  HeldRequests held;
  const std::thread::id tester = std::this_thread::get_id();
  std::set<std::thread::id> answering;
  std::vector<std::string> offered;
  Server server(held, [&](const SshMcpConfig&, const json& request) -> std::optional<McpReply> {
    offered.push_back(request.value("method", ""));
    if (request.contains("params") && request["params"].value("name", "") == "now") {
      answering.insert(std::this_thread::get_id());
      return json({{"id", request.at("id")}, {"jsonrpc", "2.0"}, {"result", "no wait"}});
    }
    return std::nullopt;
  });
  const auto now = [](const std::string& id) {
    return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":"now"}})";
  };
  const auto no_wait = [](const json& id) {
    return json({{"id", id}, {"jsonrpc", "2.0"}, {"result", "no wait"}});
  };
  server.send(request("1"));
  ASSERT_TRUE(held.wait_started(1));
  server.send(now("2"));
  EXPECT_EQ(server.next_reply(), no_wait(2));
  server.send(R"({"jsonrpc":"2.0","id":7,"method":"ping"})");
  EXPECT_EQ(server.next_reply(), json({{"id", 7}, {"jsonrpc", "2.0"}, {"result", "at once"}}));
  server.send(now("1"));
  EXPECT_EQ(server.next_line(), std::string(kBusyHead) + R"(1,"jsonrpc":"2.0"})");
  for (int i = 2; i < 33; ++i) server.send(request(std::to_string(100 + i)));
  ASSERT_TRUE(held.wait_started(32));
  server.send(now("3"));
  EXPECT_EQ(server.next_line(), std::string(kBusyHead) + R"(3,"jsonrpc":"2.0"})");
  held.release("1");
  EXPECT_EQ(server.next_reply(),
            json({{"id", 1}, {"jsonrpc", "2.0"}, {"result", held_result(false, false)}}));
  server.send(now("1"));
  EXPECT_EQ(server.next_reply(), no_wait(1));
  for (int i = 2; i < 33; ++i) held.release(std::to_string(100 + i));
  for (int i = 2; i < 33; ++i) EXPECT_FALSE(server.next_reply().contains("error"));
  EXPECT_EQ(server.finish(), "");
  // One thread answered them all: the loop's, which is neither the test's
  // nor any worker's (those hold their calls until released).
  ASSERT_EQ(answering.size(), 1u);
  EXPECT_NE(*answering.begin(), tester);
  EXPECT_THAT(offered, ::testing::Each(::testing::Eq("tools/call")));
}

// Ids are told apart by their compact JSON: 1, "1" and 1.0 run together; a
// second 1 while the first runs is refused and does not disturb it; once the
// first has answered, 1 can be used again.
TEST(SshMcpDispatch, RefusesAnIdAlreadyInFlightUntilItHasAnswered) {
  HeldRequests held;
  Server server(held);
  server.send(request("1"));
  server.send(request(R"("1")"));
  server.send(request("1.0"));
  ASSERT_TRUE(held.wait_started(3));
  server.send(request("1"));
  EXPECT_EQ(server.next_line(), std::string(kBusyHead) + R"(1,"jsonrpc":"2.0"})");

  held.release("1");
  EXPECT_EQ(server.next_reply(),
            json({{"id", 1}, {"jsonrpc", "2.0"}, {"result", held_result(false, false)}}));
  server.send(request("1"));
  ASSERT_TRUE(held.wait_started(4));

  std::multiset<std::string> keys;
  for (const char* key : {"1", R"("1")", "1.0"}) held.release(key);
  for (int i = 0; i < 3; ++i) {
    const json reply = server.next_reply();
    EXPECT_FALSE(reply.contains("error")) << reply.dump();
    keys.insert(mcp_request_key(reply["id"]));
  }
  EXPECT_EQ(keys, (std::multiset<std::string>{"1", R"("1")", "1.0"}));
  EXPECT_EQ(server.finish(), "");
}

// A cancellation raises the flag of the one call it names, even when it
// carries an id itself, and is never answered; the cancelled call still
// answers once. A cancellation without "requestId" names the null id; one
// for an id not in flight changes nothing.
TEST(SshMcpDispatch, CancellationRaisesTheNamedCallsFlagOnly) {
  HeldRequests held;
  Server server(held);
  server.send(request("5"));
  server.send(request(R"("six")"));
  ASSERT_TRUE(held.wait_started(2));
  server.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":42}})");
  server.send(
      R"({"jsonrpc":"2.0","id":9,"method":"notifications/cancelled","params":{"requestId":5,"reason":"x"}})");
  EXPECT_EQ(server.next_reply(),
            json({{"id", 5}, {"jsonrpc", "2.0"}, {"result", held_result(true, false)}}));

  server.send(request("null"));
  ASSERT_TRUE(held.wait_started(3));
  server.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled"})");
  EXPECT_EQ(server.next_reply(),
            json({{"id", nullptr}, {"jsonrpc", "2.0"}, {"result", held_result(true, false)}}));

  held.release(R"("six")");
  EXPECT_EQ(server.next_reply(),
            json({{"id", "six"}, {"jsonrpc", "2.0"}, {"result", held_result(false, false)}}));
  // A late cancellation of an answered call finds nothing.
  server.send(R"({"method":"notifications/cancelled","params":{"requestId":5}})");
  EXPECT_EQ(server.finish(), "");
}

// When the input ends, every call still running sees the closed flag (and
// not a cancellation); the loop returns only after each has answered.
TEST(SshMcpDispatch, InputEndRaisesTheClosedFlagAndWaitsForEveryReply) {
  HeldRequests held;
  Server server(held);
  for (const char* id : {"1", "2", "3"}) server.send(request(id));
  ASSERT_TRUE(held.wait_started(3));
  const std::string rest = server.finish();
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = rest.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(rest.substr(at, end - at));
  ASSERT_EQ(lines.size(), 3u) << rest;
  std::set<int> ids;
  for (const auto& line : lines) {
    const json reply = json::parse(line);
    EXPECT_EQ(reply["result"], held_result(false, true));
    ids.insert(reply["id"].get<int>());
  }
  EXPECT_EQ(ids, (std::set<int>{1, 2, 3}));
}

// Requests one after another, with the same id or not, each see only their
// own call's flag: a worker that has answered a cancelled call and takes the
// next request does not carry the cancellation over. The waiting workers end
// with the input.
TEST(SshMcpDispatch, EachRequestSeesOnlyItsOwnCancellation) {
  HeldRequests held;
  Server server(held);
  int started = 0;
  for (int round = 0; round < 6; ++round) {
    const std::string id = round % 3 == 2 ? "1" : std::to_string(10 + round);
    server.send(request(id));
    ASSERT_TRUE(held.wait_started(++started));
    const bool cancel = round % 2 == 0;
    if (cancel) {
      server.send(R"({"method":"notifications/cancelled","params":{"requestId":)" + id + "}}");
    } else {
      held.release(id);
    }
    EXPECT_EQ(
        server.next_reply(),
        json({{"id", json::parse(id)}, {"jsonrpc", "2.0"}, {"result", held_result(cancel, false)}}))
        << "round " << round;
  }
  EXPECT_EQ(server.finish(), "");
}

// A refused line (here one that is not UTF-8) ends the reading like the end
// of input: running calls see the closed flag, and the input is released at
// once, so a client still writing is told instead of blocking.
TEST(SshMcpDispatch, RefusedLineReleasesTheInputAndClosesRunningCalls) {
  HeldRequests held;
  Server server(held);
  server.send(request("1"));
  ASSERT_TRUE(held.wait_started(1));
  server.send("{\"id\":2,\"method\":\"x\",\"p\":\"\xff\"}");
  EXPECT_EQ(server.next_reply(),
            json({{"id", 1}, {"jsonrpc", "2.0"}, {"result", held_result(false, true)}}));
  errno = 0;
  EXPECT_EQ(server.write_raw(request("3") + "\n"), -1);
  EXPECT_EQ(errno, EPIPE);
  EXPECT_EQ(server.finish(), "");
}

}  // namespace
}  // namespace zelqa::toolserver

#include "app/invoke_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "command/command_catalog.h"
#include "account/access_check_support.h"
#include "command/command_test_support.h"
#include "shell/blocking_pool.h"
#include "shell/bridge_protocol.h"
#include "shell/responder.h"
#include "shell/window_shell.h"
#include "testing/matchers.h"

namespace zelqa::app {
namespace {

using ::testing::Eq;
using zelqa::testing::FailsWith;
using zelqa::testing::HoldsValue;
using namespace zelqa::command::testing;

using Json = nlohmann::json;

command::TaskRunner runner_for(shell::BlockingPool& pool) {
  return [&pool](std::move_only_function<void()> task) { pool.spawn(std::move(task)); };
}

// Records the thread of every body; the test thread plays the window thread.
struct ThreadLog {
  std::mutex mutex;
  std::set<std::thread::id> threads;
  void note() {
    std::lock_guard lock(mutex);
    threads.insert(std::this_thread::get_id());
  }
};

// Real pools: one blocking pool, and a second pool standing in for the
// asynchronous runtime. Declared before the gate's users so that the pools
// end last.
class InvokeHandlerTest : public account::test::HubAccountFixture {
 protected:
  void start(std::shared_ptr<command::CommandTable> table) {
    auto gate = std::make_shared<const CommandGate>(CommandGateSetup{
        std::move(table), context_, [root = sign_in("lin")]() -> base::Result<std::filesystem::path> { return root; },
        {runner_for(blocking_pool), runner_for(runtime_pool)}});
    handler = std::make_unique<InvokeHandler>(runner_for(blocking_pool), std::move(gate));
  }

  command::testing::Answers answers;
  shell::BlockingPool blocking_pool;
  shell::BlockingPool runtime_pool;
  std::unique_ptr<InvokeHandler> handler;
};

// No command body runs on the thread that delivers the calls: synchronous,
// asynchronous and deferred bodies all run elsewhere, and every call is
// answered.
TEST_F(InvokeHandlerTest, BodiesNeverRunOnTheWindowThread) {
  ThreadLog log;
  auto table = std::make_shared<command::CommandTable>();
  table->add("settings_get", [&](const command::CommandContext&) -> base::Result<Json> {
    log.note();
    return Json("sync");
  });
  table->add("git_status", [&](const command::CommandContext&, std::string) -> base::Result<Json> {
    log.note();
    return Json("async");
  });
  table->add_deferred("window_control",
                      [&](const command::CommandContext&, std::string, command::Responder&& respond) {
                        log.note();
                        respond(Json("deferred"));
                      });
  start(std::move(table));
  handler->invoke("ui", "settings_get", Json::object(), answers.responder("sync"));
  handler->invoke("ui", "git_status", {{"path", "/p"}}, answers.responder("async"));
  handler->invoke("ui", "window_control", {{"action", "focus"}}, answers.responder("deferred"));
  ASSERT_TRUE(answers.wait_for(3));
  for (const auto& [tag, answer] : answers.all()) {
    SCOPED_TRACE(tag);
    EXPECT_THAT(answer, HoldsValue(Json(tag)));
  }
  std::lock_guard lock(log.mutex);
  EXPECT_FALSE(log.threads.empty());
  EXPECT_FALSE(log.threads.contains(std::this_thread::get_id()));
}

// The handler returns before the command has run: a body that waits for the
// test to let it go cannot hold up the caller.
TEST_F(InvokeHandlerTest, ReturnsWithoutWaiting) {
  std::latch release(1);
  auto table = std::make_shared<command::CommandTable>();
  table->add("dsh_status", [&](const command::CommandContext&) -> base::Result<Json> {
    release.wait();
    return Json("done");
  });
  start(std::move(table));
  handler->invoke("ui", "dsh_status", Json::object(), answers.responder());
  EXPECT_EQ(answers.count(), 0u);
  release.count_down();
  ASSERT_TRUE(answers.wait_for(1));
  EXPECT_THAT(answers.only(), HoldsValue(Json("done")));
}

// Calls run in parallel and each is answered exactly once with its own
// answer, refusals and argument errors included.
TEST_F(InvokeHandlerTest, ManyCallsEachAnsweredOnce) {
  auto table = std::make_shared<command::CommandTable>();
  table->add("client_log", [](const command::CommandContext&, std::string line) -> base::Result<Json> {
    return Json(line);
  });
  start(std::move(table));
  constexpr int kCalls = 60;
  for (int i = 0; i < kCalls; ++i) {
    const std::string tag = std::to_string(i);
    if (i % 3 == 0) {
      handler->invoke("ui", "client_log", {{"line", tag}}, answers.responder(tag));
    } else if (i % 3 == 1) {
      handler->invoke("ui", "client_log", Json::object(), answers.responder(tag));
    } else {
      handler->invoke("ui", "knowledge_search", {{"datasetIds", 1}}, answers.responder(tag));
    }
  }
  ASSERT_TRUE(answers.wait_for(kCalls));
  const auto all = answers.all();
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kCalls));
  std::set<std::string> seen;
  for (const auto& [tag, answer] : all) {
    SCOPED_TRACE(tag);
    EXPECT_TRUE(seen.insert(tag).second) << "answered twice";
    const int i = std::stoi(tag);
    if (i % 3 == 0) {
      EXPECT_THAT(answer, HoldsValue(Json(tag)));
    } else if (i % 3 == 1) {
      EXPECT_THAT(answer, FailsWith(::testing::HasSubstr("missing required key line")));
    } else {
      EXPECT_THAT(answer, FailsWith(Eq(std::string(command::kCommandRefusedText))));
    }
  }
}

// The real access check against the test hub, with nobody signed in.
class SignedOutInvokeHandler : public account::test::HubAccountFixture {
 protected:
  std::filesystem::path root = home_.path() / "nobody";
};

// As above, with "lin" (who holds "qa") signed in.
class SignedInInvokeHandler : public account::test::HubAccountFixture {
 protected:
  void SetUp() override {
    HubAccountFixture::SetUp();
    root = sign_in("lin");
  }
  std::filesystem::path root;
};

// A call whose task the pool throws away (shutdown) is answered once with
// the dropped-call text.
TEST_F(SignedOutInvokeHandler, DroppedCallIsAnswered) {
  command::testing::Answers answers;
  command::testing::HeldTasks pool;
  auto table = std::make_shared<command::CommandTable>();
  table->add("hub_status", [](const command::CommandContext&) -> base::Result<void> { return base::ok(); });
  auto gate = std::make_shared<const CommandGate>(CommandGateSetup{
      table, context_, [this]() -> base::Result<std::filesystem::path> { return root; },
      {pool.runner(), pool.runner()}});
  InvokeHandler handler(pool.runner(), gate);
  handler.invoke("ui", "hub_status", Json::object(), answers.responder());
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_EQ(answers.count(), 0u);
  pool.drop_all();
  EXPECT_THAT(answers.only(), FailsWith(Eq(std::string(command::kCallDroppedText))));
}

// Records what the window shell would send to each page.
class RecordingSink final : public shell::BridgeSink {
 public:
  void deliver(const std::string& view_label, nlohmann::json message) override {
    std::lock_guard lock(mutex_);
    messages_.emplace_back(view_label, std::move(message));
  }
  std::vector<std::pair<std::string, Json>> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> messages_;
};

// Installed as the window shell's handler, the handler answers through the
// shell's responder: results resolve and error texts reject the page's call,
// on the view that made it. Without a runner the gate runs on the
// delivering thread, which the shell keeps off the window thread.
TEST_F(SignedOutInvokeHandler, AnswersThroughTheShellResponder) {
  auto sink = std::make_shared<RecordingSink>();
  auto table = std::make_shared<command::CommandTable>();
  std::optional<std::thread::id> body_thread;
  table->add_deferred("hub_status", [&](const command::CommandContext&, command::Responder&& respond) {
    body_thread = std::this_thread::get_id();
    respond(Json{{"signedIn", false}});
  });
  table->add("app_info", [](const command::CommandContext&) -> base::Result<Json> { return Json::object(); });
  auto gate = std::make_shared<const CommandGate>(CommandGateSetup{
      table, context_, [this]() -> base::Result<std::filesystem::path> { return root; },
      {command::testing::inline_runner(), command::testing::inline_runner()}});
  const shell::InvokeHandler installed = InvokeHandler(gate);
  installed("ui", "hub_status", Json::object(), shell::Responder("ui", 7, sink));
  installed("dsh", "app_info", Json::object(), shell::Responder("dsh", 8, sink));
  installed("dsh", "knowledge_search", Json::object(), shell::Responder("dsh", 9, sink));
  EXPECT_EQ(body_thread, std::this_thread::get_id());
  const auto messages = sink->messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].first, "ui");
  EXPECT_EQ(messages[0].second, shell::answer_message(7, true, Json{{"signedIn", false}}));
  EXPECT_EQ(messages[1].first, "dsh");
  EXPECT_EQ(messages[1].second, shell::answer_message(8, false, messages[1].second["value"]));
  EXPECT_THAT(messages[1].second["value"].get<std::string>(), ::testing::StartsWith("UNAUTHORIZED: "));
  EXPECT_EQ(messages[2].second,
            shell::answer_message(9, false, std::string(command::kCommandRefusedText)));
}

// A channel argument is opened through the shell for the calling view, so
// a body streams to the page while the call is open; a value that is no
// channel is an argument error.
TEST_F(SignedInInvokeHandler, ChannelArguments) {
  auto sink = std::make_shared<RecordingSink>();
  auto table = std::make_shared<command::CommandTable>();
  table->add("cloud_qa", [](const command::CommandContext&, std::string action, Json,
                            shell::Channel on_event) -> base::Result<Json> {
    on_event.send(Json{{"delta", action}});
    return Json("finished");
  });
  auto gate = std::make_shared<const CommandGate>(CommandGateSetup{
      table, context_, [this]() -> base::Result<std::filesystem::path> { return root; },
      {command::testing::inline_runner(), command::testing::inline_runner()}});
  const shell::InvokeHandler installed = InvokeHandler(gate);
  installed("ui", "cloud_qa", {{"action", "ask"}, {"body", nullptr}, {"onEvent", {{"__zelqaChannel", 41}}}},
            shell::Responder("ui", 1, sink));
  installed("ui", "cloud_qa", {{"action", "ask"}, {"body", nullptr}, {"onEvent", 41}},
            shell::Responder("ui", 2, sink));
  const auto messages = sink->messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].first, "ui");
  EXPECT_EQ(messages[0].second, shell::channel_message(41, Json{{"delta", "ask"}}));
  EXPECT_EQ(messages[1].second, shell::answer_message(1, true, "finished"));
  ASSERT_EQ(messages[2].second, shell::answer_message(2, false, messages[2].second["value"]));
  EXPECT_THAT(messages[2].second.dump(),
              ::testing::HasSubstr("invalid args `onEvent` for command `cloud_qa`: invalid type"));
}

}  // namespace
}  // namespace zelqa::app

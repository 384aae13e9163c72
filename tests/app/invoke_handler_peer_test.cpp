// The invoke road as the desktop installs it: a real window shell on the
// headless backend hands each page call to its blocking pool, where the
// invoke handler runs the command gate (with the real access check against
// the test hub) and the command table in place.
#include "app/invoke_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "account/access_check_support.h"
#include "command/command_catalog.h"
#include "command/command_test_support.h"
#include "shell/bridge_protocol.h"
#include "shell/headless_backend.h"
#include "shell/shell_harness.h"
#include "testing/matchers.h"
#include "testing/scope_exit.h"

namespace zelqa::app {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::json;

// Records the thread of every body.
struct ThreadLog {
  std::mutex mutex;
  std::set<std::thread::id> threads;
  void note() {
    std::lock_guard lock(mutex);
    threads.insert(std::this_thread::get_id());
  }
};

// "lin" (who holds "qa") signed in; a window "main" with the views "ui" and
// "dsh"; the invoke handler installed over `table`.
class InvokeRoad : public account::test::HubAccountFixture {
 protected:
  void start(std::shared_ptr<command::CommandTable> table) {
    const auto root = sign_in("lin");
    auto gate = std::make_shared<const CommandGate>(CommandGateSetup{
        std::move(table), context_, [root]() -> base::Result<std::filesystem::path> { return root; },
        command::testing::inline_runner()});
    harness_.emplace(
        zelqa::testing::headless_backend(headless_),
        [gate](shell::WindowShell& shell) { shell.set_invoke_handler(InvokeHandler(gate)); });
    ASSERT_EQ(harness_->error(), "");
    harness_->on_main([&] {
      must(harness_->shell().create_window({.label = "main", .title = "t", .inner_size = {800, 600}}), "window");
      for (const char* view : {"ui", "dsh"}) {
        must(harness_->shell().add_web_view("main", {.label = view, .url = "about:blank"}), "view");
      }
      return true;
    });
  }

  // As the bridge script of `view` posting call `id`.
  void post(const std::string& view, int id, const std::string& name, const Json& args) {
    const std::string body = Json{{"id", id}, {"cmd", name}}.dump() + "\n" + args.dump();
    harness_->on_main([&] {
      headless_->page_posts(view, body);
      return true;
    });
  }

  // Every bridge message delivered to `view`, in order.
  std::vector<Json> delivered(const std::string& view) {
    return harness_->on_main([&] {
      std::vector<Json> messages;
      for (const std::string& script : headless_->web_views().at(view).evaluated_scripts) {
        if (auto message = shell::decode_bridge_delivery_script(script)) messages.push_back(*message);
      }
      return messages;
    });
  }

  std::vector<Json> answers(const std::string& view) {
    std::vector<Json> out;
    for (Json& m : delivered(view)) {
      if (m.value("kind", "") == "answer") out.push_back(std::move(m));
    }
    return out;
  }

  bool wait_for_answers(const std::string& view, std::size_t n) {
    return harness_->wait_until([&] {
      std::size_t count = 0;
      for (const std::string& script : headless_->web_views().at(view).evaluated_scripts) {
        auto m = shell::decode_bridge_delivery_script(script);
        if (m && m->value("kind", "") == "answer") ++count;
      }
      return count >= n;
    });
  }

  void TearDown() override {
    harness_.reset();
    HubAccountFixture::TearDown();
  }

  std::optional<zelqa::testing::ShellHarness> harness_;
  shell::HeadlessBackend* headless_ = nullptr;
};

// No command body runs on the window thread, and the window thread never
// waits for one: while a body blocks, the loop keeps running and other calls
// are answered; every kind of entry (synchronous, asynchronous, deferred)
// answers its call.
TEST_F(InvokeRoad, BodiesRunOffTheWindowThreadWhichNeverWaits) {
  ThreadLog log;
  std::latch release(1);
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
  table->add("dsh_status", [&](const command::CommandContext&) -> base::Result<Json> {
    release.wait();
    return Json("released");
  });
  // The blocked body is let go and the shell's threads end before the latch
  // and the log they use go, also when an assertion ends the test early.
  const zelqa::testing::ScopeExit let_go([&] {
    if (!release.try_wait()) release.count_down();
    harness_.reset();
  });
  start(table);
  const auto window_thread = harness_->on_main([] { return std::this_thread::get_id(); });
  post("ui", 1, "dsh_status", Json::object());
  post("ui", 2, "settings_get", Json::object());
  post("ui", 3, "git_status", {{"path", "/p"}});
  post("ui", 4, "window_control", {{"action", "focus"}});
  ASSERT_TRUE(wait_for_answers("ui", 3));
  EXPECT_EQ(answers("ui").size(), 3u);  // the blocked call is still open
  release.count_down();
  ASSERT_TRUE(wait_for_answers("ui", 4));
  std::map<int, Json> by_id;
  for (const Json& answer : answers("ui")) by_id[answer["id"].get<int>()] = answer["value"];
  EXPECT_EQ(by_id, (std::map<int, Json>{{1, "released"}, {2, "sync"}, {3, "async"}, {4, "deferred"}}));
  std::lock_guard lock(log.mutex);
  EXPECT_FALSE(log.threads.empty());
  EXPECT_FALSE(log.threads.contains(window_thread));
}

// Calls run in parallel and each is answered exactly once, on the view that
// made it, with its own answer: results, argument errors and refusals.
TEST_F(InvokeRoad, ManyCallsEachAnsweredOnceOnTheirView) {
  auto table = std::make_shared<command::CommandTable>();
  table->add("client_log", [](const command::CommandContext& context, std::string line) -> base::Result<Json> {
    return Json(std::string(context.view) + ":" + line);
  });
  start(table);
  constexpr int kCalls = 60;
  for (int i = 0; i < kCalls; ++i) {
    const std::string view = i % 2 == 0 ? "ui" : "dsh";
    if (i % 3 == 0) {
      post(view, i, "client_log", {{"line", std::to_string(i)}});
    } else if (i % 3 == 1) {
      post(view, i, "client_log", Json::object());
    } else {
      post(view, i, "knowledge_search", {{"datasetIds", 1}});
    }
  }
  ASSERT_TRUE(wait_for_answers("ui", kCalls / 2));
  ASSERT_TRUE(wait_for_answers("dsh", kCalls / 2));
  std::set<int> seen;
  for (const char* view : {"ui", "dsh"}) {
    for (const Json& answer : answers(view)) {
      const int i = answer["id"].get<int>();
      SCOPED_TRACE(i);
      EXPECT_TRUE(seen.insert(i).second) << "answered twice";
      EXPECT_EQ(i % 2 == 0 ? "ui" : "dsh", std::string(view));
      if (i % 3 == 0) {
        EXPECT_EQ(answer, shell::answer_message(i, true, std::string(view) + ":" + std::to_string(i)));
      } else if (i % 3 == 1) {
        EXPECT_FALSE(answer["ok"].get<bool>());
        EXPECT_THAT(answer["value"].get<std::string>(), HasSubstr("missing required key line"));
      } else {
        EXPECT_EQ(answer, shell::answer_message(i, false, std::string(command::kCommandRefusedText)));
      }
    }
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kCalls));
}

// A channel argument is opened through the shell's responder for the calling
// view, so a body streams to the page while the call is open and the answer
// follows; a value that is no channel is an argument error.
TEST_F(InvokeRoad, ChannelArgumentsStreamBeforeTheAnswer) {
  auto table = std::make_shared<command::CommandTable>();
  table->add("cloud_qa", [](const command::CommandContext&, std::string action, Json,
                            shell::Channel on_event) -> base::Result<Json> {
    on_event.send(Json{{"delta", action}});
    on_event.send(Json{{"delta", "done"}});
    return Json("finished");
  });
  start(table);
  post("dsh", 1, "cloud_qa", {{"action", "ask"}, {"body", nullptr}, {"onEvent", {{"__zelqaChannel", 41}}}});
  ASSERT_TRUE(wait_for_answers("dsh", 1));
  EXPECT_EQ(delivered("dsh"), (std::vector<Json>{shell::channel_message(41, Json{{"delta", "ask"}}),
                                                 shell::channel_message(41, Json{{"delta", "done"}}),
                                                 shell::answer_message(1, true, "finished")}));
  EXPECT_TRUE(delivered("ui").empty());
  post("ui", 2, "cloud_qa", {{"action", "ask"}, {"body", nullptr}, {"onEvent", 41}});
  ASSERT_TRUE(wait_for_answers("ui", 1));
  const Json answer = answers("ui").at(0);
  EXPECT_FALSE(answer["ok"].get<bool>());
  EXPECT_THAT(answer["value"].get<std::string>(),
              StartsWith("invalid args `onEvent` for command `cloud_qa`: invalid type"));
}

}  // namespace
}  // namespace zelqa::app

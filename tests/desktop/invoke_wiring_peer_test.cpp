// The desktop's own invoke wiring, end to end on the headless backend: a page
// call goes from the window shell through the handler the desktop installs,
// the command gate with the real access check (an account signed in at the
// test hub), and the command table, to a body that streams on a channel.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "account/access_check_support.h"
#include "app/git_commands.h"
#include "base/uuid.h"
#include "desktop/application.h"
#include "os/environment.h"
#include "peers/hub_qa_routes.h"
#include "shell/bridge_protocol.h"
#include "desktop_test_support.h"
#include "shell/headless_backend.h"
#include "testing/files.h"
#include "testing/sanitizers.h"
#include "testing/wait_limit.h"

namespace zelqa::desktop {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

class InvokeWiring : public account::test::HubAccountFixture {
 protected:
  void SetUp() override {
    HubAccountFixture::SetUp();
    os::set_env("ZELQA_HOME", home_.path().string());
    os::set_env("XDG_DATA_HOME", (home_.path() / "xdg-data").string());
    os::set_env("XDG_CACHE_HOME", (home_.path() / "xdg-cache").string());
  }

  // Every bridge message delivered to view "ui", in order; window thread only.
  std::vector<Json> delivered() const {
    std::vector<Json> messages;
    const auto view = headless_->web_views().find("ui");
    if (view == headless_->web_views().end()) return messages;
    for (const std::string& script : view->second.evaluated_scripts) {
      if (auto message = shell::decode_bridge_delivery_script(script)) messages.push_back(*message);
    }
    return messages;
  }

  // Polls on the window thread until the page has `n` answers or `deadline`
  // passed, then ends the loop.
  void exit_after_answers(std::size_t n, std::chrono::steady_clock::time_point deadline) {
    desktop_->shell().post_to_main([this, n, deadline] {
      std::size_t answers = 0;
      for (const Json& m : delivered()) answers += m.value("kind", "") == "answer" ? 1 : 0;
      if (answers >= n || std::chrono::steady_clock::now() > deadline) {
        seen_ = delivered();
        desktop_->shell().exit(0);
        return;
      }
      std::this_thread::sleep_for(5ms);
      exit_after_answers(n, deadline);
    });
  }

  // Polls on the window thread until the page has `n` answers, then posts
  // `message` from view "ui"; gives up at `deadline`.
  void post_after_answers(std::size_t n, std::string message, std::chrono::steady_clock::time_point deadline) {
    desktop_->shell().post_to_main([this, n, message = std::move(message), deadline]() mutable {
      std::size_t answers = 0;
      for (const Json& m : delivered()) answers += m.value("kind", "") == "answer" ? 1 : 0;
      if (answers >= n) {
        headless_->page_posts("ui", message);
        return;
      }
      if (std::chrono::steady_clock::now() > deadline) return;
      std::this_thread::sleep_for(5ms);
      post_after_answers(n, std::move(message), deadline);
    });
  }

  shell::HeadlessBackend* headless_ = nullptr;
  std::unique_ptr<Desktop> desktop_;
  std::vector<Json> seen_;
};

// With "lin" (who holds "qa") signed in, a streamed question goes from the
// page through the desktop's gate to the question-answering command: "begin"
// registers it, then "chat" with a channel streams the hub's events to the
// calling page in order while the call is open, and its answer follows on the
// same view.
TEST_F(InvokeWiring, ChannelCommandStreamsThroughTheDesktop) {
  // Signed in with "stay signed in" at the configured hub, so the start-up
  // resumes the session.
  std::filesystem::create_directories(home_.path() / "accounts");
  std::ofstream(home_.path() / "accounts" / "hub.json") << Json{{"platformUrl", hub_->address()}}.dump();
  must(account::store_login(*context_, hub_->address(), login_reply("lin"), true), "the sign-in is stored");
  DesktopContext context = must(build_context(), "the context builds");
  context.config.argv = {"zelqa"};
  auto backend = std::make_unique<shell::HeadlessBackend>();
  headless_ = backend.get();
  desktop_ = must(Desktop::create(std::move(backend), std::move(context), without_agent({})), "created");
  const std::string id = base::new_uuid_text();
  const std::string question = "what binds p53?";
  // "chat" goes once "begin" has answered, as the page sends it.
  desktop_->shell().post_to_main([this, id, question] {
    const Json begin = {{"action", "begin"}, {"body", {{"requestId", id}}}};
    headless_->page_posts("ui", Json{{"id", 1}, {"cmd", "cloud_qa"}}.dump() + "\n" + begin.dump());
    const Json chat = {{"action", "chat"},
                       {"body", {{"question", question}, {"requestId", id}}},
                       {"onEvent", {{"__zelqaChannel", 7}}}};
    post_after_answers(1, Json{{"id", 2}, {"cmd", "cloud_qa"}}.dump() + "\n" + chat.dump(),
                       std::chrono::steady_clock::now() + zelqa::testing::kHangLimit);
    exit_after_answers(2, std::chrono::steady_clock::now() + zelqa::testing::kHangLimit);
  });
  EXPECT_EQ(desktop_->run(), 0);

  std::vector<Json> expected{shell::answer_message(1, true, Json{{"ok", true}})};
  Json final;
  for (const auto& [name, payload] : peers::qa_stream_events(question)) {
    expected.push_back(shell::channel_message(7, Json{{"event", name}, {"payload", payload}}));
    if (name == "complete") final = payload;
    if (name == "suggested_next") final["suggested_next"] = payload.at("prompts");
  }
  expected.push_back(shell::answer_message(2, true, final));
  EXPECT_EQ(seen_, expected);
}

// A page that loads again while its question streams has no handler for the
// channel any more: the question ends with "QA_STREAM_CLOSED", answered to
// the view, the page saw only what came before the reload, and the hub is
// asked to stop the question.
TEST_F(InvokeWiring, PageReloadEndsTheStreamedAnswer) {
  std::filesystem::create_directories(home_.path() / "accounts");
  std::ofstream(home_.path() / "accounts" / "hub.json") << Json{{"platformUrl", hub_->address()}}.dump();
  must(account::store_login(*context_, hub_->address(), login_reply("lin"), true), "the sign-in is stored");
  peers::HubReply slow = peers::qa_stream_reply(peers::qa_stream_events("q"));
  slow.event_gap = 1s;
  hub_->script("POST", peers::kHubQaStreamPath, slow);
  DesktopContext context = must(build_context(), "the context builds");
  context.config.argv = {"zelqa"};
  auto backend = std::make_unique<shell::HeadlessBackend>();
  headless_ = backend.get();
  desktop_ = must(Desktop::create(std::move(backend), std::move(context), without_agent({})), "created");
  const std::string id = base::new_uuid_text();
  std::size_t before_reload = 0;
  std::function<void()> reload_after_first_event = [&] {
    std::size_t events = 0;
    for (const Json& m : delivered()) events += m.value("kind", "") == "channel" ? 1 : 0;
    if (events > 0) {
      before_reload = events;
      headless_->page_loads("ui", headless_->web_views().at("ui").url);
      return;
    }
    std::this_thread::sleep_for(5ms);
    desktop_->shell().post_to_main(reload_after_first_event);
  };
  desktop_->shell().post_to_main([&] {
    const Json begin = {{"action", "begin"}, {"body", {{"requestId", id}}}};
    headless_->page_posts("ui", Json{{"id", 1}, {"cmd", "cloud_qa"}}.dump() + "\n" + begin.dump());
    const Json chat = {{"action", "chat"},
                       {"body", {{"question", "q"}, {"requestId", id}}},
                       {"onEvent", {{"__zelqaChannel", 7}}}};
    post_after_answers(1, Json{{"id", 2}, {"cmd", "cloud_qa"}}.dump() + "\n" + chat.dump(),
                       std::chrono::steady_clock::now() + zelqa::testing::kHangLimit);
    reload_after_first_event();
    exit_after_answers(2, std::chrono::steady_clock::now() + zelqa::testing::kHangLimit);
  });
  EXPECT_EQ(desktop_->run(), 0);
  ASSERT_FALSE(seen_.empty());
  EXPECT_EQ(seen_.back(), shell::answer_message(2, false, "QA_STREAM_CLOSED: 问答窗口已关闭"));
  std::size_t channel_messages = 0;
  for (const Json& m : seen_) channel_messages += m.value("kind", "") == "channel" ? 1 : 0;
  EXPECT_EQ(channel_messages, before_reload);
  // The question failed on its own, so the hub is asked to stop working on it.
  EXPECT_TRUE(zelqa::testing::eventually(
      [&] { return hub_->count(std::string(peers::kHubQaCancelPrefix) + id) == 1; }));
}

// Processes whose working folder is `folder`.
std::vector<pid_t> processes_in(const std::filesystem::path& folder) {
  std::vector<pid_t> found;
  std::error_code error;
  const auto wanted = std::filesystem::canonical(folder, error);
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_error;
    if (std::filesystem::read_symlink(entry.path() / "cwd", link_error) == wanted) found.push_back(std::stoi(name));
  }
  return found;
}

// A project folder whose repository hangs every git (its ".git/HEAD" is a
// FIFO), polled by the page with `git_status` every 5 s for a minute, never
// stops the program: `app_info` asked all along is answered each time before
// a hung git could have been ended at its time limit (a call queued behind
// one waits that long), every status call is answered, "close" ends the
// program, and no git is left in the folder.
TEST_F(InvokeWiring, HungFolderPolledForAMinuteStopsNothing) {
  // Instrumented code on a loaded machine takes that long now and then
  // without anything being stuck.
  ZELQA_SKIP_UNDER_SANITIZER("its answer time limit is the plain build's");
  const auto kServed = app::GitOptions{}.probe_time_limit;
  std::filesystem::create_directories(home_.path() / "accounts");
  std::ofstream(home_.path() / "accounts" / "hub.json") << Json{{"platformUrl", hub_->address()}}.dump();
  must(account::store_login(*context_, hub_->address(), login_reply("lin"), true), "the sign-in is stored");
  const auto project = home_.path() / "hostile-project";
  std::filesystem::create_directories(project / ".git");
  ASSERT_EQ(::mkfifo((project / ".git" / "HEAD").c_str(), 0600), 0);

  DesktopContext context = must(build_context(), "the context builds");
  context.config.argv = {"zelqa"};
  auto backend = std::make_unique<shell::HeadlessBackend>();
  headless_ = backend.get();
  desktop_ = must(Desktop::create(std::move(backend), std::move(context), without_agent({})), "created");

  // The answer of call `id`, once the page has it; asked on the window thread.
  const auto answer_of = [this](int id) {
    auto found = std::make_shared<std::promise<std::optional<Json>>>();
    auto future = found->get_future();
    desktop_->shell().post_to_main([this, id, found] {
      for (const Json& m : delivered()) {
        if (m.value("kind", "") == "answer" && m.value("id", -1) == id) {
          found->set_value(m);
          return;
        }
      }
      found->set_value(std::nullopt);
    });
    return future.get();
  };
  const auto post = [this](int id, const std::string& name, const Json& args) {
    desktop_->shell().post_to_main([this, id, name, args] {
      headless_->page_posts("ui", Json{{"id", id}, {"cmd", name}}.dump() + "\n" + args.dump());
    });
  };

  std::atomic<bool> ended = false;
  std::vector<std::string> slow_app_info;
  std::vector<int> status_ids;
  int app_info_calls = 0;
  std::size_t status_answers = 0;
  std::thread page([&] {
    int id = 0;
    const auto start = std::chrono::steady_clock::now();
    auto next_status = start;
    while (std::chrono::steady_clock::now() - start < 60s) {
      if (std::chrono::steady_clock::now() >= next_status) {
        status_ids.push_back(++id);
        post(id, "git_status", {{"path", project.string()}});
        next_status += 5s;
      }
      const int asked = ++id;
      ++app_info_calls;
      const auto sent = std::chrono::steady_clock::now();
      post(asked, "app_info", Json::object());
      std::optional<Json> answer;
      while (!(answer = answer_of(asked)) && std::chrono::steady_clock::now() - sent < kServed) {
        std::this_thread::sleep_for(10ms);
      }
      if (!answer || !(*answer)["ok"].get<bool>()) {
        slow_app_info.push_back(
            std::to_string(asked) +
            (answer ? ": " + answer->dump() : ": no answer before a git's time limit"));
      }
      std::this_thread::sleep_for(500ms);
    }
    // The last status calls end within their time limit.
    const auto last = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - last < zelqa::testing::kHangLimit &&
           !answer_of(status_ids.back())) {
      std::this_thread::sleep_for(50ms);
    }
    // Counted before "close", which takes the view and what it received.
    for (int status_id : status_ids) status_answers += answer_of(status_id).has_value() ? 1 : 0;
    post(++id, "window_control", {{"action", "close"}});
    const auto closing = std::chrono::steady_clock::now();
    while (!ended && std::chrono::steady_clock::now() - closing < zelqa::testing::kHangLimit) {
      std::this_thread::sleep_for(20ms);
    }
    if (!ended) desktop_->shell().exit(7);
  });
  const int code = desktop_->run();
  ended = true;
  page.join();

  EXPECT_EQ(code, 0) << "\"close\" ended the program";
  EXPECT_GE(app_info_calls, 50);
  EXPECT_THAT(slow_app_info, ::testing::IsEmpty());
  EXPECT_EQ(status_answers, status_ids.size());
  EXPECT_GE(status_ids.size(), 12u);
  EXPECT_TRUE(zelqa::testing::eventually([&] { return processes_in(project).empty(); }))
      << "a git is still running in the folder";
}

}  // namespace
}  // namespace zelqa::desktop

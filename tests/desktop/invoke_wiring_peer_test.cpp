// The desktop's own invoke wiring, end to end on the headless backend: a page
// call goes from the window shell through the handler the desktop installs,
// the command gate with the real access check (an account signed in at the
// test hub), and the command table, to a body that streams on a channel.
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "account/access_check_support.h"
#include "desktop/application.h"
#include "os/environment.h"
#include "shell/bridge_protocol.h"
#include "shell/headless_backend.h"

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

  // Polls on the window thread until the page has `n` answers or five
  // seconds passed, then ends the loop.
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

  shell::HeadlessBackend* headless_ = nullptr;
  std::unique_ptr<Desktop> desktop_;
  std::vector<Json> seen_;
};

// With "lin" (who holds "qa") signed in, a streaming command with a channel
// argument passes the desktop's gate, its body streams to the calling page
// while the call is open, and the answer follows on the same view.
TEST_F(InvokeWiring, ChannelCommandStreamsThroughTheDesktop) {
  // Signed in with "stay signed in" at the configured hub, so the start-up
  // resumes the session.
  std::filesystem::create_directories(home_.path() / "accounts");
  std::ofstream(home_.path() / "accounts" / "hub.json") << Json{{"platformUrl", hub_->address()}}.dump();
  must(account::store_login(*context_, hub_->address(), login_reply("lin"), true), "the sign-in is stored");
  DesktopContext context = must(build_context(), "the context builds");
  context.config.argv = {"zelqa"};
  // The question-answering body of this build is not written yet; the test
  // registers one that streams, as it will.
  context.table->add("cloud_qa", [](const command::CommandContext& call, std::string action, Json,
                                    shell::Channel on_event) -> base::Result<Json> {
    on_event.send(Json{{"delta", action}, {"view", std::string(call.view)}});
    return Json("finished");
  });
  auto backend = std::make_unique<shell::HeadlessBackend>();
  headless_ = backend.get();
  desktop_ = must(Desktop::create(std::move(backend), std::move(context)), "created");
  desktop_->shell().post_to_main([this] {
    const Json args = {{"action", "ask"}, {"body", nullptr}, {"onEvent", {{"__zelqaChannel", 7}}}};
    headless_->page_posts("ui", Json{{"id", 1}, {"cmd", "cloud_qa"}}.dump() + "\n" + args.dump());
    exit_after_answers(1, std::chrono::steady_clock::now() + 10s);
  });
  EXPECT_EQ(desktop_->run(), 0);
  EXPECT_EQ(seen_, (std::vector<Json>{shell::channel_message(7, Json{{"delta", "ask"}, {"view", "ui"}}),
                                      shell::answer_message(1, true, "finished")}));
}

}  // namespace
}  // namespace zelqa::desktop

// The company-model bridge of a program that starts signed in (as it starts
// after every sign-in): the desktop on the headless backend, "lin" signed in
// at the test hub with a real Secret Service, the real bridge script, the
// stand-in agent installed beside the built executable. Start-up fills
// process-wide slots once, so each test needs a process of its own, as CTest
// runs them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "desktop/service_stops.h"
#include "shell/bridge_protocol.h"
#include "shell/headless_backend.h"
#include "signed_in_desktop.h"
#include "testing/processes.h"

namespace zelqa::desktop {
namespace {

using namespace std::chrono_literals;

constexpr const char* kLinId = "3b241101-e2bb-4255-8caf-4136c566a962";

std::string page_call(int id, const std::string& command) {
  return nlohmann::json{{"id", id}, {"cmd", command}}.dump() + "\n{}";
}

// The exit's stops do nothing but give up the lock, so that a bridge gone
// after a sign-out is one the sign-out stopped.
class LockOnlyStops final : public ServiceStops {
 public:
  void stop(account::HostService) override {}
  void release_instance_lock() override { app::release_instance_lock(); }
};

class BridgePreloadTest : public ::testing::Test {
 protected:
  // The answer to the page's call `id`, if it came; window thread.
  std::optional<nlohmann::json> answer(int id) const {
    const auto view = headless_->web_views().find("ui");
    if (view == headless_->web_views().end()) return std::nullopt;
    for (const std::string& script : view->second.evaluated_scripts) {
      auto message = shell::decode_bridge_delivery_script(script);
      if (message && message->value("kind", "") == "answer" && message->value("id", -1) == id) return message;
    }
    return std::nullopt;
  }

  // Runs `check` on the window thread until it answers true or only a hang
  // would still wait; then `then` runs there with the outcome.
  void on_main_when(std::function<bool()> check, std::function<void(bool)> then,
                    std::chrono::steady_clock::time_point deadline =
                        std::chrono::steady_clock::now() + zelqa::testing::kHangLimit) {
    desktop_->shell().post_to_main([this, check, then, deadline]() mutable {
      const bool ready = check();
      if (ready || std::chrono::steady_clock::now() > deadline) {
        then(ready);
        return;
      }
      std::this_thread::sleep_for(20ms);
      on_main_when(std::move(check), std::move(then), deadline);
    });
  }

  void give_up(std::string why) {
    failure_ = std::move(why);
    desktop_->shell().exit(1);
  }

  testing::TempDir dir_;
  SignedInDesktop signed_in_;
  shell::HeadlessBackend* headless_ = nullptr;
  std::unique_ptr<Desktop> desktop_;
  std::string failure_;
};

// Signed in, the program starts the bridge by itself; the agent's first
// start takes that bridge and starts no other; the sign-out stops it.
TEST_F(BridgePreloadTest, TheBridgeRunsAfterSignInServesTheAgentAndEndsWithTheSignOut) {
  ASSERT_NO_FATAL_FAILURE(sign_in_lin(dir_, kLinId, signed_in_));
  const auto slot = signed_in_.context->agent->company_llm();
  std::vector<std::string> relaunched;
  signed_in_.context->config.argv = {"zelqa"};
  signed_in_.context->config.relaunch = [&](const std::vector<std::string>& argv) -> base::Result<void> {
    relaunched = argv;
    return base::ok();
  };
  auto launch = std::make_shared<agent::launch::DshLaunchOptions>();
  launch->runtime = app::RuntimeLocations(std::filesystem::path(testing::zelqa_exe()).parent_path(),
                                          testing::source_path(""));
  launch->executable = [] { return base::Result<std::filesystem::path>(testing::zelqa_exe()); };
  DesktopOptions options = quiet_options();
  options.dsh_launch = launch;
  options.shutdown_stops = std::make_shared<LockOnlyStops>();
  auto backend = std::make_unique<shell::HeadlessBackend>();
  headless_ = backend.get();
  desktop_ = must(Desktop::create(std::move(backend), std::move(*signed_in_.context), std::move(options)), "created");
  signed_in_.context.reset();

  std::optional<pid_t> preloaded, after_start;
  std::optional<nlohmann::json> started;
  // No command asks for the bridge: it comes by itself.
  on_main_when([&] { return slot->process_id().has_value(); }, [&](bool ready) {
    if (!ready) return give_up("no bridge started");
    preloaded = slot->process_id();
    headless_->page_posts("ui", page_call(1, "dsh_start"));
    on_main_when([&] { return answer(1).has_value(); }, [&](bool ready) {
      if (!ready) return give_up("dsh_start did not answer");
      started = answer(1);
      after_start = slot->process_id();
      headless_->page_posts("ui", page_call(2, "hub_logout"));
      // A sign-out that succeeds restarts the program and never answers.
      on_main_when([&] { return answer(2).has_value(); }, [&](bool) {
        give_up("the sign-out answered: " + answer(2).value_or(nullptr).dump());
      });
    });
  });
  EXPECT_EQ(desktop_->run(), 0) << failure_;
  ASSERT_EQ(failure_, "");
  ASSERT_TRUE(preloaded.has_value());
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ((*started)["ok"], true) << started->dump();
  EXPECT_EQ((*started)["value"]["state"], "running") << started->dump();
  EXPECT_EQ(after_start, preloaded) << "the agent's start started another bridge";
  EXPECT_THAT(relaunched, ::testing::ElementsAre("zelqa"));
  EXPECT_EQ(slot->process_id(), std::nullopt);
  EXPECT_TRUE(testing::process_ends_within(*preloaded, 0ms)) << "the sign-out left the bridge running";
  EXPECT_THAT(testing::read_text(signed_in_.logs / "trace.log"),
              ::testing::Not(::testing::HasSubstr("preload failed")));
}

}  // namespace
}  // namespace zelqa::desktop

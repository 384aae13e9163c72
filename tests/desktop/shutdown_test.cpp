#include "desktop/shutdown.h"

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/wake_channel.h"

namespace zelqa::desktop {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

ShutdownSteps recording(std::vector<std::string>& calls) {
  ShutdownSteps steps;
  steps.remote_connector_stop = [&] { calls.push_back("remote_connector_stop"); };
  steps.stop_education = [&] { calls.push_back("stop_education"); };
  steps.dsh_shutdown = [&] { calls.push_back("dsh_shutdown"); };
  steps.stop_company_llm = [&] { calls.push_back("stop_company_llm"); };
  steps.release_instance_lock = [&] { calls.push_back("release_instance_lock"); };
  return steps;
}

// Before the application state exists there is no agent shell to stop; the
// other stops still run, in their order, and the lock is still released.
TEST(Shutdown, WithoutTheStateTheAgentStopIsLeftOut) {
  std::vector<std::string> calls;
  const auto steps = recording(calls);
  main_window_events(steps, "main", shell::WindowEvent::Destroyed);
  run_event_handler(steps);
  EXPECT_THAT(calls, ElementsAre("remote_connector_stop", "stop_education", "remote_connector_stop",
                                 "stop_company_llm", "stop_education", "release_instance_lock"));
}

// Focusing the main window twice while the recovery watcher is busy leaves
// one wake-up message; focus on another window sends none.
TEST(Shutdown, FocusLeavesOneWakeUpMessage) {
  std::vector<std::string> calls;
  const auto steps = recording(calls);
  auto [sender, receiver] = app::make_wake_channel();
  ASSERT_TRUE(app::set_recovery_wake_sender(sender));

  main_window_events(steps, "other", shell::WindowEvent::Focused);
  EXPECT_FALSE(receiver.channel->receive_for(0ms));

  main_window_events(steps, "main", shell::WindowEvent::Focused);
  main_window_events(steps, "main", shell::WindowEvent::Focused);
  EXPECT_TRUE(receiver.channel->receive_for(0ms));
  EXPECT_FALSE(receiver.channel->receive_for(0ms));
  EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace zelqa::desktop

#include "desktop/shutdown.h"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/recovery/wake_channel.h"
#include "app/account_session.h"

namespace zelqa::desktop {
namespace {

using namespace std::chrono_literals;
using account::HostService;
using ::testing::ElementsAre;

const char* name_of(HostService service) {
  switch (service) {
    case HostService::remote_link: return "remote_connector_stop";
    case HostService::company_model_bridge: return "stop_company_llm";
    case HostService::education: return "stop_education";
    case HostService::agent_shell: return "dsh_shutdown";
  }
  return "?";
}

// Records every stop by name; the stop named in `throws` records itself and
// then throws, as a failing subsystem would.
class RecordingStops final : public ServiceStops {
 public:
  std::vector<std::string> calls;
  std::optional<std::string> throws;

  void stop(HostService service) override { run(name_of(service)); }
  void release_instance_lock() override { run("release_instance_lock"); }

 private:
  void run(const std::string& name) {
    calls.push_back(name);
    if (throws == name) throw std::runtime_error(name + " failed");
  }
};

// Before the account session exists there is no agent shell to stop; the
// other stops still run, in their order, and the lock is still released.
TEST(Shutdown, WithoutTheSessionTheAgentStopIsLeftOut) {
  RecordingStops stops;
  const SessionCell session;
  agent::recovery::WakeChannel wake;
  main_window_events(stops, session, wake, "main", shell::WindowEvent::Destroyed);
  run_event_handler(stops, session);
  EXPECT_THAT(stops.calls, ElementsAre("remote_connector_stop", "stop_education", "remote_connector_stop",
                                       "stop_company_llm", "stop_education", "release_instance_lock"));
}

// A stop that throws is passed over: every other stop of both listeners still
// runs in its order, nothing escapes to the window shell, and the lock is
// released last. The agent stop is among them once the session exists.
TEST(Shutdown, AFailingStopSkipsNoOtherStopAndTheLockIsReleasedLast) {
  SessionCell session;
  session.session.set(std::make_shared<app::AccountSession>());
  agent::recovery::WakeChannel wake;
  const std::vector<std::string> all = {"remote_connector_stop", "stop_education", "dsh_shutdown",
                                        "remote_connector_stop", "dsh_shutdown",   "stop_company_llm",
                                        "stop_education",        "release_instance_lock"};
  for (const char* failing : {"remote_connector_stop", "stop_education", "dsh_shutdown", "stop_company_llm",
                              "release_instance_lock"}) {
    SCOPED_TRACE(failing);
    RecordingStops stops;
    stops.throws = failing;
    EXPECT_NO_THROW(
        main_window_events(stops, session, wake, "main", shell::WindowEvent::Destroyed));
    EXPECT_NO_THROW(run_event_handler(stops, session));
    EXPECT_EQ(stops.calls, all);
  }
}

// Focusing the main window twice while the recovery watcher is busy leaves
// one wake-up message; focus on another window sends none.
TEST(Shutdown, FocusLeavesOneWakeUpMessage) {
  RecordingStops stops;
  const SessionCell session;
  agent::recovery::WakeChannel wake;

  main_window_events(stops, session, wake, "other", shell::WindowEvent::Focused);
  EXPECT_FALSE(wake.receive_for(0ms));

  main_window_events(stops, session, wake, "main", shell::WindowEvent::Focused);
  main_window_events(stops, session, wake, "main", shell::WindowEvent::Focused);
  EXPECT_TRUE(wake.receive_for(0ms));
  EXPECT_FALSE(wake.receive_for(0ms));
  EXPECT_TRUE(stops.calls.empty());
}

}  // namespace
}  // namespace zelqa::desktop

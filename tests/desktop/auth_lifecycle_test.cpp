#include "desktop/auth_lifecycle.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "account/lifecycle.h"
#include "account/recording_session_host.h"
#include "desktop/session_host.h"
#include "desktop_test_support.h"
#include "knowledge/qa_registry.h"
#include "os/memory_credential_store.h"
#include "testing/scoped_env.h"
#include "testing/wait_limit.h"

namespace zelqa::desktop {
namespace {

using namespace std::chrono_literals;
using account::HostService;
using ::testing::ElementsAre;

// A signed-out account home: every watch finds the login lost.
class SignedOut : public ::testing::Test {
 protected:
  void SetUp() override { os::set_credential_store(std::make_shared<os::MemoryCredentialStore>()); }
  void TearDown() override { os::set_credential_store(nullptr); }

  testing::TempDir home_;
  testing::ScopedEnv env_{{{"ZELQA_ACCOUNT_HOME", home_.path().string()}}};
  account::AccountContext context_;
};

// While the login stays lost, every pass tells the page again, and the worker
// ends on a stop request.
TEST_F(SignedOut, TheWorkerRepeatsTheWatchWhileTheLoginIsLost) {
  account::test::RecordingSessionHost host;
  host.root = home_.path() / "accounts" / "locked";
  std::jthread worker([&](std::stop_token stop) { auth_lifecycle_worker(context_, host, {.interval = 10ms}, stop); });
  EXPECT_TRUE(
      eventually([&] { return host.count("login_lost") >= 3; }, zelqa::testing::kHangLimit, 5ms));
  worker.request_stop();
  worker.join();
}

// Records the desktop's service stops by name.
class RecordingStops final : public ServiceStops {
 public:
  std::vector<std::string> calls;
  void stop(HostService service) override {
    switch (service) {
      case HostService::remote_link: calls.push_back("remote_connector_stop"); return;
      case HostService::company_model_bridge: calls.push_back("stop_company_llm"); return;
      case HostService::education: calls.push_back("stop_education"); return;
      case HostService::agent_shell: calls.push_back("dsh_shutdown"); return;
    }
  }
  void release_instance_lock() override { calls.push_back("release_instance_lock"); }
};

// With no agent running the desktop's pause has nothing to save and reports
// so; its stops run once, through the desktop's one list of stops, while the
// report stands.
TEST(DesktopSessionHostPause, WithNoAgentReportsNothingToSave) {
  auto stops = std::make_shared<RecordingStops>();
  DesktopSessionHost host(std::make_shared<ShellCell>(), std::make_shared<SessionCell>(), stops,
                          std::make_shared<agent::launch::AgentHost>());
  account::AccountContext context;
  const auto report = account::pause_running_sessions(context, host);
  EXPECT_EQ(report, (nlohmann::json{{"ok", true}, {"saved", true}, {"settled", true}, {"count", 0}}));
  EXPECT_EQ(account::pause_running_sessions(context, host), report);
  EXPECT_THAT(stops->calls, ElementsAre("remote_connector_stop", "stop_company_llm", "stop_education", "dsh_shutdown"));
}

// The sign-in stops go through the same list, in the sign-in's order, and the
// restart gives up the lock through it too.
TEST(DesktopSessionHostPause, SignInStopsUseTheOneListOfStops) {
  auto stops = std::make_shared<RecordingStops>();
  DesktopSessionHost host(std::make_shared<ShellCell>(), std::make_shared<SessionCell>(), stops,
                          std::make_shared<agent::launch::AgentHost>());
  account::stop_services_for_sign_in(host);
  host.release_instance_lock();
  EXPECT_THAT(stops->calls, ElementsAre("remote_connector_stop", "stop_company_llm", "stop_education", "dsh_shutdown",
                                        "release_instance_lock"));
}

// The pause stops the cloud questions of the process: one still running when
// the wait ends makes the report say nothing was saved; the stop flag that
// refused new questions meanwhile is cleared once the pause is over.
TEST(DesktopSessionHostPause, StopsTheCloudQuestionsOfTheProcess) {
  auto& registry = knowledge::qa_request_registry();
  const nlohmann::json body{{"requestId", "5e0ab7c4-8d0f-4a8e-9d5b-0a6f3c2b1e90"}};
  ASSERT_TRUE(knowledge::qa_begin(registry, "begin", body));
  auto entry = registry.find("5e0ab7c4-8d0f-4a8e-9d5b-0a6f3c2b1e90");
  entry->submitted = true;
  entry->saved = false;
  DesktopSessionHost host(std::make_shared<ShellCell>(), std::make_shared<SessionCell>(),
                          std::make_shared<RecordingStops>(), std::make_shared<agent::launch::AgentHost>());
  EXPECT_TRUE(host.cloud_questions_running());
  account::AccountContext context;
  const auto report = account::pause_running_sessions(context, host);
  EXPECT_EQ(report.value("ok", true), false);
  EXPECT_EQ(report.value("saved", true), false);
  EXPECT_TRUE(entry->cancelled->load());
  EXPECT_FALSE(registry.stop_flag());
  entry->ended = true;
  entry->saved = true;
  EXPECT_FALSE(host.cloud_questions_running());
}

}  // namespace
}  // namespace zelqa::desktop

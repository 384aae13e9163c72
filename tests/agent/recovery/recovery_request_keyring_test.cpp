// The recovery plug-in's requests against the stand-in agent as `dsh_start`
// launches it (with the plug-in, its bootstrap and the runtime's token): the
// questions the sign-out's pause asks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/launch/dsh_start_fixture.h"
#include "agent/recovery/recovery_request.h"
#include "agent/rpc/dsh_rpc_client.h"

namespace zelqa::agent::recovery {
namespace {

using nlohmann::json;
using zelqa::testing::ScopedEnv;

class RecoveryRequestTest : public testing::DshStartFixture {
 protected:
  std::string start_with(const std::string& switches) {
    ScopedEnv env({{"DSH_TEST_SWITCHES", switches}});
    const auto started = launch::start_dsh(*services_);
    EXPECT_THAT(started, zelqa::testing::Succeeds());
    EXPECT_EQ(started.value_or(records::DshStatus{}).state, "running");
    return rpc::running_dsh_url(*runtime_).value_or("");
  }
};

// A running conversation is reported to "authActive"; "authPause" pauses it
// and answers ok with the count; with the pause failing the answer is not ok.
// A request without the runtime's token is refused.
TEST_F(RecoveryRequestTest, ActiveAndPause) {
  const std::string url = start_with("running-session");
  EXPECT_THAT(recovery_request(*runtime_, url, {{"action", "authActive"}}),
              zelqa::testing::HoldsValue(json({{"sessionIds", {"session-running"}}})));
  EXPECT_THAT(recovery_request(*runtime_, url, {{"action", "authPause"}}),
              zelqa::testing::HoldsValue(json({{"ok", true}, {"saved", true}, {"settled", true}, {"count", 1}})));
  EXPECT_THAT(recovery_request(*runtime_, url, {{"action", "authActive"}}),
              zelqa::testing::HoldsValue(json({{"sessionIds", json::array()}})));
  EXPECT_THAT(rpc::dsh_rpc_call(url, kRecoveryMethod, rpc::kRequestKey, {{"action", "authActive"}, {"managementToken", "x"}}),
              zelqa::testing::FailsWith("\"management token refused\""));
}

TEST_F(RecoveryRequestTest, FailedPauseIsNotOk) {
  const std::string url = start_with("running-session,pause-fails");
  EXPECT_THAT(recovery_request(*runtime_, url, {{"action", "authPause"}}),
              zelqa::testing::HoldsValue(json({{"ok", false}, {"saved", false}, {"settled", false}})));
}

}  // namespace
}  // namespace zelqa::agent::recovery

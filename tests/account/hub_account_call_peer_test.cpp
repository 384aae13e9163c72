#include "account/hub_account_call.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "account/account_context.h"
#include "net/http_client.h"
#include "peers/test_hub.h"
#include "testing/matchers.h"
#include "testing/run_process.h"
#include "testing/temp_dir.h"

namespace zelqa::account {
namespace {

using ::testing::HasSubstr;
using nlohmann::json;
using peers::HubReply;
using zelqa::testing::FailsWith;
using zelqa::testing::HoldsValue;

constexpr std::string_view kBrokenOffText = "账号服务响应中断，请重试";
constexpr std::string_view kNoClientText = "账号连接不可用";

std::unique_ptr<peers::TestHub> start_hub() {
  return must(peers::TestHub::start(), "the test hub starts");
}

// A reply whose head arrived whole but whose body broke off is answered
// "账号服务响应中断，请重试", whatever its status; a connection lost before the
// head keeps the network text, and a whole reply is the answer.
TEST(HubAccountCallPeer, BodyBrokenOffAfterTheHead) {
  const AccountContext context;
  const auto hub = start_hub();
  const std::string pad(4000, 'x');
  struct Case {
    std::string label;
    HubReply reply;
    std::optional<std::string> error;  // nothing: the reply is the answer
  };
  const std::vector<Case> cases = {
      {"accepted reply cut mid-body", HubReply::cut(200, {{"ok", true}, {"pad", pad}}),
       std::string(kBrokenOffText)},
      {"refusal cut mid-body", HubReply::cut(429, {{"ok", false}, {"cooldown", 30}, {"pad", pad}}),
       std::string(kBrokenOffText)},
      {"connection dropped before the head", HubReply::dropped(),
       "AUTH_NETWORK_ERROR: 无法连接登录服务，请检查地址和网络后重试"},
      {"whole reply", HubReply::json(200, {{"ok", true}, {"pad", pad}}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    hub->script("POST", "/api/auth/profile", c.reply);
    const auto answer =
        hub_account_call(context, hub->address(), "POST", "profile", "token-1", json{{"username", "lin"}});
    if (c.error) {
      EXPECT_THAT(answer, FailsWith(*c.error));
    } else {
      EXPECT_THAT(answer, HoldsValue(json{{"ok", true}, {"pad", pad}}));
    }
  }
  EXPECT_EQ(hub->count("/api/auth/profile"), cases.size());
}

// A process whose HTTP transport module cannot be loaded answers every account
// call "账号连接不可用" before it looks at the call, and sends nothing. The
// module is loaded once per process, so the check runs in a process of its own.
TEST(HubAccountCallPeer, MissingTransportModule) {
  const auto run = zelqa::testing::run_process(
      {std::filesystem::read_symlink("/proc/self/exe").string(),
       "--gtest_filter=HubAccountCallPeer.DISABLED_MissingTransportModuleInThisProcess",
       "--gtest_also_run_disabled_tests"});
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 0) << run.stdout_text << run.stderr_text;
  EXPECT_THAT(run.stdout_text, HasSubstr("[  PASSED  ] 1 test"));
}

// The helper of the test above.
TEST(HubAccountCallPeer, DISABLED_MissingTransportModuleInThisProcess) {
  zelqa::testing::TempDir temp;
  net::set_http_transport_module_path(temp.path() / "libzelqa_http_missing.so");
  const AccountContext context;
  const auto hub = start_hub();
  EXPECT_THAT(hub_account_call(context, hub->address(), "GET", "me", "token-1", std::nullopt),
              FailsWith(std::string(kNoClientText)));
  EXPECT_THAT(hub_account_call(context, hub->address(), "GE T", "me", std::nullopt, std::nullopt),
              FailsWith(std::string(kNoClientText)));
  EXPECT_TRUE(hub->requests().empty());
}

}  // namespace
}  // namespace zelqa::account

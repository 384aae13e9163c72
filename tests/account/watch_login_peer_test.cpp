// The watch over the login that the desktop's life-cycle worker runs, against
// the test hub, with the program around it recorded by the session host.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "access_check_support.h"
#include "account/lifecycle.h"
#include "account/recording_session_host.h"

namespace zelqa::account {
namespace {

using nlohmann::json;
using peers::HubReply;

class WatchLoginTest : public test::HubAccountFixture {
 protected:
  // The stored session with its renewal time passed.
  void make_renewal_due() {
    records::Session session = must(read_hub_session(), "signed in");
    session.refresh_at = 0;
    must(store_hub_session(*context_, session), "stored");
  }

  test::RecordingSessionHost host_;
};

// Which answers of the renewal and the access check count as a lost login,
// which pause the running conversations and tell the page, and when the
// access check is left out (a renewal in back-off).
TEST_F(WatchLoginTest, PausesAndTellsThePageOnlyWhenTheLoginIsLost) {
  const std::vector<std::string> lost_calls = {"remote", "qa_cancel", "llm", "education",
                                               "dsh",    "view",      "qa_clear", "login_lost"};
  struct Case {
    const char* name;
    std::function<void()> prepare;
    bool lost;
    bool asks_me;  // the access check reached the hub
  };
  const std::vector<Case> cases = {
      {"all well", [] {}, false, true},
      {"signed out on this machine",
       [&] { std::ofstream(home_.path() / "accounts" / "logged-out") << "logged out"; }, true, false},
      {"renewal refused",
       [&] {
         make_renewal_due();
         hub_->script("POST", "/api/auth/refresh", HubReply::json(401, json{{"ok", false}}));
       },
       true, false},
      {"renewal in back-off",
       [&] {
         make_renewal_due();
         hub_->script("POST", "/api/auth/refresh", HubReply::json(503, json{{"ok", false}}));
       },
       false, false},
      {"the hub refuses the account",
       [&] { hub_->script("GET", "/api/auth/me", HubReply::json(403, json{{"ok", false}})); }, true, true},
      {"the hub fails without refusing",
       [&] { hub_->script("GET", "/api/auth/me", HubReply::json(500, json{{"ok", false}})); }, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    context_ = std::make_shared<AccountContext>(clock_);
    host_.root = sign_in("lin");
    host_.clear();
    c.prepare();
    EXPECT_EQ(watch_login(*context_, host_), c.lost);
    EXPECT_EQ(host_.calls(), c.lost ? lost_calls : std::vector<std::string>{});
    EXPECT_EQ(hub_->count("/api/auth/me") > 0, c.asks_me);
  }
}

// Before the account folder is known a watch asks nothing and stops nothing.
TEST_F(WatchLoginTest, AsksNothingBeforeTheFolderIsKnown) {
  sign_in("lin");
  host_.root.reset();
  EXPECT_FALSE(watch_login(*context_, host_));
  EXPECT_TRUE(host_.calls().empty());
  EXPECT_TRUE(hub_->requests().empty());
}

// The leading code decides whether an error means the login is lost.
TEST(IsLoginLossError, ReadsTheLeadingCode) {
  struct Case {
    const char* text;
    bool lost;
  };
  const Case cases[] = {
      {"UNAUTHORIZED: 请登录", true},
      {"FORBIDDEN: 当前账号无此权限", true},
      {"INVITE_REQUIRED: 请先绑定邀请码", true},
      {"AUTH_RENEWAL_REQUIRED: 登录续期失败，请重新登录", true},
      {"AUTH_TIMEOUT: 登录服务响应超时，请稍后重试", false},
      {"AUTH_SERVICE_UNAVAILABLE: 登录服务尚未开通，请联系管理员", false},
      {"UNAUTHORIZED", false},
      {"unauthorized: 请登录", false},
      {" UNAUTHORIZED: 请登录", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_login_loss_error(c.text), c.lost);
  }
}

}  // namespace
}  // namespace zelqa::account

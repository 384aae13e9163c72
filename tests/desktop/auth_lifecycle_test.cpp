#include "desktop/auth_lifecycle.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "account/lifecycle.h"

namespace zelqa::desktop {
namespace {

using namespace std::chrono_literals;

// Services whose answers a case sets, recording what the pass called.
struct Fake {
  std::optional<std::filesystem::path> root = "/home/accounts/locked";
  base::Result<void> refresh = base::ok();
  bool cached = false;
  base::Result<records::User> access = records::User{};
  std::vector<std::string> calls;

  AuthLifecycleServices services() {
    AuthLifecycleServices s;
    s.account_root = [this] { return root; };
    s.refresh_if_due = [this](const std::filesystem::path&) {
      calls.push_back("refresh");
      return refresh;
    };
    s.cached_session_current = [this] {
      calls.push_back("cached");
      return cached;
    };
    s.ensure_hub_access = [this](const std::filesystem::path&) {
      calls.push_back("access");
      return access;
    };
    s.is_login_loss_error = [](std::string_view text) { return account::is_login_loss_error(text); };
    s.pause_running_sessions = [this] { calls.push_back("pause"); };
    s.emit_hub_locked = [this] { calls.push_back("hub-locked"); };
    return s;
  }
};

// Which checks a pass runs and when it pauses and tells the page, for each
// answer of the renewal, the back-off question and the access check.
TEST(AuthLifecyclePass, PausesAndTellsThePageOnlyWhenTheLoginIsLost) {
  using Calls = std::vector<std::string>;
  struct Case {
    const char* name;
    base::Result<void> refresh;
    bool cached;
    base::Result<records::User> access;
    Calls expected;
  };
  const Case cases[] = {
      {"all well", base::ok(), false, records::User{}, {"refresh", "cached", "access"}},
      {"renewal finds the login lost", base::fail("AUTH_RENEWAL_REQUIRED: 登录续期失败，请重新登录"), false,
       records::User{}, {"refresh", "pause", "hub-locked"}},
      {"signed out", base::fail("UNAUTHORIZED: 已退出，请重新登录"), false, records::User{},
       {"refresh", "pause", "hub-locked"}},
      {"renewal in back-off", base::fail("AUTH_SERVICE_UNAVAILABLE: 登录续期稍后重试"), true,
       base::fail("UNAUTHORIZED: 请登录"), {"refresh", "cached"}},
      {"passing renewal failure, access lost", base::fail("AUTH_TIMEOUT: 登录服务响应超时，请稍后重试"), false,
       base::fail("FORBIDDEN: 当前账号无此权限"), {"refresh", "cached", "access", "pause", "hub-locked"}},
      {"access fails without losing the login", base::ok(), false, base::fail("AUTH_LOCAL_ERROR: 续期任务不可用"),
       {"refresh", "cached", "access"}},
      {"error text without a code", base::fail("UNAUTHORIZED"), false, base::fail("network down"),
       {"refresh", "cached", "access"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fake fake;
    fake.refresh = c.refresh;
    fake.cached = c.cached;
    fake.access = c.access;
    const bool lost = auth_lifecycle_pass(fake.services());
    EXPECT_EQ(fake.calls, c.expected);
    EXPECT_EQ(lost, !c.expected.empty() && c.expected.back() == "hub-locked");
  }
}

// Before the application state exists a pass asks nothing.
TEST(AuthLifecyclePass, SkipsThePassBeforeTheStateIsRegistered) {
  Fake fake;
  fake.root.reset();
  EXPECT_FALSE(auth_lifecycle_pass(fake.services()));
  EXPECT_TRUE(fake.calls.empty());
}

// While the login stays lost, every pass pauses again and tells the page
// again, and the worker ends on a stop request.
TEST(AuthLifecycleWorker, RepeatsThePauseEveryPassWhileTheLoginIsLost) {
  std::mutex mutex;
  std::condition_variable changed;
  int locked_events = 0;
  AuthLifecycleServices services;
  services.account_root = [] { return std::optional<std::filesystem::path>("/root"); };
  services.refresh_if_due = [](const std::filesystem::path&) -> base::Result<void> {
    return base::fail("UNAUTHORIZED: 请登录");
  };
  services.cached_session_current = [] { return false; };
  services.ensure_hub_access = [](const std::filesystem::path&) -> base::Result<records::User> {
    return base::fail("UNAUTHORIZED: 请登录");
  };
  services.is_login_loss_error = [](std::string_view text) { return account::is_login_loss_error(text); };
  services.pause_running_sessions = [] {};
  services.emit_hub_locked = [&] {
    std::lock_guard lock(mutex);
    ++locked_events;
    changed.notify_all();
  };
  std::jthread worker([&](std::stop_token stop) { auth_lifecycle_worker(services, {.interval = 10ms}, stop); });
  std::unique_lock lock(mutex);
  EXPECT_TRUE(changed.wait_for(lock, 5s, [&] { return locked_events >= 3; }));
  lock.unlock();
  worker.request_stop();
  worker.join();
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
    EXPECT_EQ(account::is_login_loss_error(c.text), c.lost);
  }
}

// With no agent running the pause has nothing to save and reports so; the
// remote link is stopped on the way, and once, while the report stands.
TEST(PauseRunningSessions, WithNoAgentReportsNothingToSave) {
  int remote_stops = 0;
  account::PauseServices services;
  services.running_dsh_url = [] { return std::optional<std::string>(); };
  services.remote_connector_stop = [&] { ++remote_stops; };
  const auto report = account::pause_running_sessions(services);
  EXPECT_EQ(report, (nlohmann::json{{"ok", true}, {"saved", true}, {"settled", true}, {"count", 0}}));
  EXPECT_EQ(account::pause_running_sessions(services), report);
  EXPECT_EQ(remote_stops, 1);
}

}  // namespace
}  // namespace zelqa::desktop

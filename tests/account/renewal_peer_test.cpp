#include "account/renewal.h"

#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "account/account_context.h"
#include "account/hub_client.h"
#include "account/session_store.h"
#include "base/sha256.h"
#include "base/time_text.h"
#include "base/uuid.h"
#include "os/environment.h"
#include "os/memory_credential_store.h"
#include "peers/test_hub.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"
#include "testing/wait_limit.h"

namespace zelqa::account {
namespace {

using namespace std::chrono_literals;
using ::testing::Eq;
using nlohmann::json;
using peers::HubReply;
using peers::TestHub;
using records::Session;
using zelqa::testing::FailsWith;
using zelqa::testing::HoldsValue;

const std::string kRenewalRequired(kRenewalRequiredText);

std::string unavailable(int status) {
  return "AUTH_SERVICE_UNAVAILABLE: 登录服务暂不可用（" + std::to_string(status) + "），请稍后重试或联系管理员";
}

class RenewalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = TestHub::start();
    ASSERT_TRUE(started) << started.error().message;
    hub_ = std::move(*started);
    hub_->add_account({"lin", "secret", "0f8fad5b-d9cb-469f-a165-70867728950e", "user", {"qa"}});
    saved_home_ = os::get_env("ZELQA_ACCOUNT_HOME");
    os::set_env("ZELQA_ACCOUNT_HOME", home_.path().string());
    os::set_credential_store(store_);
  }
  void TearDown() override {
    os::set_credential_store(nullptr);
    if (saved_home_) os::set_env("ZELQA_ACCOUNT_HOME", *saved_home_); else os::unset_env("ZELQA_ACCOUNT_HOME");
  }

  std::uint64_t now() const { return unix_now_secs(*context_); }
  std::string at(std::int64_t offset) const {
    return base::format_rfc3339(static_cast<std::int64_t>(now()) + offset);
  }

  // A signed-in session with live tokens of the hub, stored; due unless told.
  Session seed(std::uint64_t refresh_at = 0) {
    auto tokens = hub_->issue_tokens("lin");
    Session s;
    s.hub = hub_->address();
    s.token = tokens.token;
    s.user = {"0f8fad5b-d9cb-469f-a165-70867728950e", "lin", "user", {"qa"}};
    s.refresh_token = tokens.refresh_token;
    s.refresh_expires_at = now() + 30 * 86400;
    s.restart_nonce = "6f1c2d8e-8b7a-4c3d-9e2f-1a2b3c4d5e6f";
    s.resume_on_reopen = true;
    s.session_epoch = base::new_uuid_text();
    s.refresh_at = refresh_at;
    s.expires_at = now() + 100;
    must(store_hub_session(*context_, s), "the session is stored");
    return s;
  }
  Session stored() { return must(read_hub_session(), "the stored session reads"); }
  std::optional<std::string> raw() {
    return must(store_->read("Zelqa.HubSession", base::sha256_hex(home_.path().string())), "reads");
  }
  // A good renewal reply with the given tokens.
  json renewal_reply(std::string token, std::string refresh) {
    return json{{"ok", true},
                {"token", std::move(token)},
                {"refresh_token", std::move(refresh)},
                {"refresh_expires_at", at(86400)},
                {"token_expires_at", at(3600)}};
  }

  std::unique_ptr<TestHub> hub_;
  testing::TempDir home_;
  std::shared_ptr<os::MemoryCredentialStore> store_ = std::make_shared<os::MemoryCredentialStore>();
  std::shared_ptr<base::ManualClock> clock_ = std::make_shared<base::ManualClock>();
  std::optional<std::string> saved_home_;
  std::unique_ptr<AccountContext> context_ = std::make_unique<AccountContext>(clock_);

  // A new context with the same clock and settings: no renewal state or
  // refusal marker of an earlier case, as in a new process.
  void fresh_context() { context_ = std::make_unique<AccountContext>(clock_, context_->settings()); }
};

// Before its renewal time a session is answered unchanged without a request;
// a session without refresh token is never renewed by the periodic pass.
TEST_F(RenewalTest, NotDueMeansNoRequest) {
  const Session fresh = seed(now() + 100);
  EXPECT_THAT(refresh_hub_session(*context_, fresh, false), HoldsValue(fresh));
  EXPECT_TRUE(refresh_session_if_due(*context_, fresh));

  Session no_refresh = seed(0);
  no_refresh.refresh_token.clear();
  EXPECT_TRUE(refresh_session_if_due(*context_, no_refresh));
  EXPECT_TRUE(hub_->requests().empty());
}

// A due session is renewed with one POST of its refresh token (no bearer);
// the stored session takes the new tokens as received and the lifetimes of the
// reply, and keeps everything else.
TEST_F(RenewalTest, DueSessionIsRenewedAndStored) {
  const Session old = seed(0);
  context_->access_answer().entry = AccessAnswerMemory::Entry{"before the renewal", {}, {}};
  hub_->script("POST", "/api/auth/refresh", HubReply::json(200, renewal_reply("new-token", " new-refresh ")));

  ASSERT_TRUE(refresh_session_if_due(*context_, old));

  auto seen = hub_->requests_to("/api/auth/refresh");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].json(), (json{{"refresh_token", old.refresh_token}}));
  EXPECT_EQ(seen[0].header("Authorization"), std::nullopt);

  Session expected = old;
  expected.token = "new-token";
  expected.refresh_token = " new-refresh ";
  expected.refresh_expires_at = now() + 86400;
  expected.expires_at = now() + 3600;
  expected.refresh_at = now() + 3600 - 120;
  EXPECT_EQ(stored(), expected);
  EXPECT_FALSE(context_->access_answer().entry.has_value()) << "the renewal forgot the reused answer";
  EXPECT_FALSE(cached_session_current(*context_));
}

// A forced renewal goes out before the renewal time, and the hub takes the
// rotated token pair.
TEST_F(RenewalTest, ForcedRenewalBeforeDue) {
  const Session old = seed(now() + 1000);
  auto renewed = refresh_hub_session(*context_, old, true);
  ASSERT_TRUE(renewed) << renewed.error().message;
  EXPECT_NE(renewed->token, old.token);
  EXPECT_NE(renewed->refresh_token, old.refresh_token);
  EXPECT_EQ(stored().token, renewed->token);
  EXPECT_TRUE(hub_auth_call(*context_, hub_->address(), "me", renewed->token, std::nullopt));
  EXPECT_EQ(hub_->count("/api/auth/refresh"), 1u);
}

// How the reply's times become `expires_at` and `refresh_at`.
TEST_F(RenewalTest, LifetimeArithmetic) {
  const std::uint64_t t = now();
  auto lifetimes = [&](json reply, bool required) {
    reply["refresh_token"] = "r";
    auto parsed = must(parse_refresh_response(reply, t, required), "the reply reads");
    return token_lifetimes(parsed, t);
  };
  TokenLifetimes a = lifetimes({{"token_expires_at", at(-10)}, {"refresh_expires_at", at(86400)}}, true);
  EXPECT_EQ(a.expires_at, t + 86400);
  EXPECT_EQ(a.refresh_at, t + 86400 - 120);

  TokenLifetimes b = lifetimes({{"token_expires_at", at(60)}, {"refresh_expires_at", at(86400)}}, true);
  EXPECT_EQ(b.expires_at, t + 60);
  EXPECT_EQ(b.refresh_at, t);

  TokenLifetimes c = lifetimes({{"token_expires_at", 12345}}, false);
  EXPECT_EQ(c.expires_at, records::kUnknownExpiry);
  EXPECT_EQ(c.refresh_at, records::kUnknownExpiry - 120);

  TokenLifetimes d = lifetimes({{"token_expires_at", "1969-12-31T23:59:59Z"}, {"refresh_expires_at", nullptr}}, false);
  EXPECT_EQ(d.expires_at, records::kUnknownExpiry);

  TokenLifetimes e = lifetimes({{"token_expires_at", "2200-01-01T08:00:00.75+08:00"}}, false);
  EXPECT_EQ(e.expires_at, 7258118400u);

  EXPECT_THAT(parse_refresh_response({{"refresh_token", "r"}, {"refresh_expires_at", at(0)}}, t, false),
              FailsWith(Eq("AUTH_INVALID_RESPONSE: 续期凭证有效期无效")));
}

// Every bad renewal reply has its text, changes nothing stored, and counts as
// a passing failure.
TEST_F(RenewalTest, BadRepliesKeepTheSession) {
  context_->set_settings({.hub_auth = {.timeout = 500ms}});
  const std::string no_token = "AUTH_INVALID_RESPONSE: 续期服务未返回新的登录凭证";
  const std::string no_refresh = "AUTH_INVALID_RESPONSE: 登录服务未返回续期凭证";
  const std::string bad_expiry = "AUTH_INVALID_RESPONSE: 续期凭证有效期无效";
  const std::string not_rotated = "AUTH_INVALID_RESPONSE: 续期服务未轮换续期凭证";

  const Session old = seed(0);
  auto reply = [&](const char* key, json value) {
    json r = renewal_reply("t2", "r2");
    if (value.is_discarded()) r.erase(key); else r[key] = value;
    return HubReply::json(200, r);
  };
  const json gone(json::value_t::discarded);
  HubReply slow = HubReply::json(200, renewal_reply("t2", "r2"));
  slow.delay = 3s;

  const std::vector<std::tuple<std::string, HubReply, std::string>> cases = {
      {"token missing", reply("token", gone), no_token},
      {"token unchanged", reply("token", old.token), no_token},
      {"token empty", reply("token", ""), no_token},
      {"token not text", reply("token", 7), no_token},
      {"token too long", reply("token", std::string(16385, 't')), no_token},
      {"refresh token missing", reply("refresh_token", gone), no_refresh},
      {"refresh token blank", reply("refresh_token", " \t "), no_refresh},
      {"refresh token too long", reply("refresh_token", std::string(16385, 'r')), no_refresh},
      {"refresh token unchanged", reply("refresh_token", old.refresh_token), not_rotated},
      {"refresh expiry missing", reply("refresh_expires_at", gone), bad_expiry},
      {"refresh expiry past", reply("refresh_expires_at", at(-1)), bad_expiry},
      {"refresh expiry now", reply("refresh_expires_at", at(0)), bad_expiry},
      {"refresh expiry without zone", reply("refresh_expires_at", "2099-01-01T00:00:00"), bad_expiry},
      {"refresh expiry as number", reply("refresh_expires_at", 4102444800), bad_expiry},
      {"ok false", HubReply::json(200, {{"ok", false}}), "AUTH_INVALID_RESPONSE: 登录服务返回异常，请重试或联系管理员"},
      {"server error", HubReply::json(500, {{"ok", false}}), unavailable(500)},
      {"forbidden", HubReply::json(403, {{"ok", false}}), unavailable(403)},
      {"gateway time-out", HubReply::json(504, {{"ok", false}}), "AUTH_TIMEOUT: 登录服务响应超时，请稍后重试"},
      {"time-out", slow, "AUTH_TIMEOUT: 登录服务响应超时，请稍后重试"},
      {"dropped", HubReply::dropped(), "AUTH_NETWORK_ERROR: 无法连接登录服务，请检查地址和网络后重试"},
  };
  const auto before = raw();
  for (const auto& [name, hub_reply, text] : cases) {
    SCOPED_TRACE(name);
    fresh_context();
    hub_->script("POST", "/api/auth/refresh", hub_reply);
    EXPECT_THAT(refresh_hub_session(*context_, old, false), FailsWith(Eq(text)));
    EXPECT_EQ(raw(), before);
    EXPECT_TRUE(cached_session_current(*context_));
  }
  EXPECT_EQ(hub_->count("/api/auth/refresh"), cases.size());

  // With a hub that cannot be reached at all.
  fresh_context();
  std::string closed;
  {
    auto gone_hub = TestHub::start();
    ASSERT_TRUE(gone_hub);
    closed = (*gone_hub)->address();
  }
  Session elsewhere = old;
  elsewhere.hub = closed;
  must(store_hub_session(*context_, elsewhere), "stored");
  EXPECT_THAT(refresh_hub_session(*context_, elsewhere, false),
              FailsWith(Eq("AUTH_NETWORK_ERROR: 无法连接登录服务，请检查地址和网络后重试")));
}

// Passing failures in a row wait 5, 10, 20, 40 and then 60 s; during a wait
// the last error is answered without a request; a success ends the back-off.
TEST_F(RenewalTest, BackOffSteps) {
  const Session old = seed(0);
  hub_->script("POST", "/api/auth/refresh", HubReply::json(502, {{"ok", false}}), 100);
  EXPECT_THAT(refresh_hub_session(*context_, old, false), FailsWith(Eq(unavailable(502))));
  std::size_t sent = 1;
  for (int wait : {5, 10, 20, 40, 60, 60}) {
    SCOPED_TRACE(wait);
    EXPECT_THAT(refresh_hub_session(*context_, old, false), FailsWith(Eq(unavailable(502))));
    clock_->advance(std::chrono::seconds(wait - 1));
    EXPECT_THAT(refresh_hub_session(*context_, old, false), FailsWith(Eq(unavailable(502))));
    EXPECT_TRUE(cached_session_current(*context_));
    EXPECT_EQ(hub_->count("/api/auth/refresh"), sent);
    clock_->advance(1s);
    EXPECT_THAT(refresh_hub_session(*context_, old, false), FailsWith(Eq(unavailable(502))));
    EXPECT_EQ(hub_->count("/api/auth/refresh"), ++sent);
  }
  // A not-yet-due session in back-off still keeps to the back-off.
  Session later = old;
  later.refresh_at = now() + 10000;
  EXPECT_THAT(refresh_hub_session(*context_, later, false), FailsWith(Eq(unavailable(502))));
  EXPECT_EQ(hub_->count("/api/auth/refresh"), sent);

  hub_->clear_script();
  clock_->advance(60s);
  auto renewed = refresh_hub_session(*context_, old, false);
  ASSERT_TRUE(renewed) << renewed.error().message;
  EXPECT_FALSE(cached_session_current(*context_));
  EXPECT_EQ(stored().token, renewed->token);
}

// A refusal by the hub blanks both tokens, marks the session and keeps the
// rest; every later renewal of that sign-in answers the renewal-required text
// without asking the hub.
TEST_F(RenewalTest, RefusalMarksTheSession) {
  const Session old = seed(0);
  hub_->script("POST", "/api/auth/refresh", HubReply::json(401, {{"ok", false}}));
  EXPECT_THAT(refresh_hub_session(*context_, old, false), FailsWith(Eq(kRenewalRequired)));

  Session marked = old;
  marked.token.clear();
  marked.refresh_token.clear();
  marked.refresh_expires_at.reset();
  marked.refresh_failure = "refresh_failed";
  EXPECT_EQ(stored(), marked);
  EXPECT_TRUE(session_matches_current(*context_, old));
  EXPECT_THAT(refresh_hub_session(*context_, old, true), FailsWith(Eq(kRenewalRequired)));
  EXPECT_THAT(refresh_hub_session(*context_, stored(), true), FailsWith(Eq(kRenewalRequired)));
  EXPECT_EQ(hub_->count("/api/auth/refresh"), 1u);

  // A new sign-in is another epoch and is not held by the mark.
  EXPECT_FALSE(session_matches_current(*context_, seed(0)));
}

// A missing or expired refresh token is a refusal without any request.
TEST_F(RenewalTest, UnusableRefreshTokenIsRefusedLocally) {
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which == 0 ? "empty refresh token" : "expired refresh token");
    fresh_context();
    Session s = seed(0);
    if (which == 0) s.refresh_token.clear(); else s.refresh_expires_at = now();
    must(store_hub_session(*context_, s), "stored");
    EXPECT_THAT(refresh_hub_session(*context_, s, true), FailsWith(Eq(kRenewalRequired)));
    EXPECT_EQ(stored().refresh_failure, "refresh_failed");
    EXPECT_EQ(stored().token, "");
  }
  EXPECT_EQ(hub_->count("/api/auth/refresh"), 0u);
}

// When the mark cannot be written, the process still remembers the refusal.
TEST_F(RenewalTest, RefusalSticksWhenMarkingFails) {
  const Session old = seed(0);
  const auto before = raw();
  hub_->script("POST", "/api/auth/refresh", HubReply::json(401, {{"ok", false}}));
  store_->set_fail_writes(true);
  EXPECT_THAT(refresh_hub_session(*context_, old, false), FailsWith(Eq(kRenewalRequired)));
  store_->set_fail_writes(false);
  EXPECT_EQ(raw(), before);
  EXPECT_TRUE(session_matches_current(*context_, old));
  EXPECT_THAT(refresh_hub_session(*context_, old, true), FailsWith(Eq(kRenewalRequired)));
  EXPECT_EQ(hub_->count("/api/auth/refresh"), 1u);
}

// The stored session is read again under the lock: another sign-in is refused,
// a token renewed elsewhere is taken without a request, and a signed-out or
// unreadable store answers its own text.
TEST_F(RenewalTest, StoredSessionDecides) {
  const Session old = seed(0);
  Session renewed_elsewhere = old;
  renewed_elsewhere.token = "other-token";
  must(store_hub_session(*context_, renewed_elsewhere), "stored");
  EXPECT_THAT(refresh_hub_session(*context_, old, true), HoldsValue(renewed_elsewhere));

  Session other_sign_in = old;
  other_sign_in.session_epoch = base::new_uuid_text();
  must(store_hub_session(*context_, other_sign_in), "stored");
  EXPECT_THAT(refresh_hub_session(*context_, old, true), FailsWith(Eq("UNAUTHORIZED: 登录身份已变化")));

  must(store_hub_session(*context_, old), "stored");
  store_->set_fail_reads(true);
  EXPECT_THAT(refresh_hub_session(*context_, old, true),
              FailsWith(Eq("AUTH_LOCAL_ERROR: 无法读取系统安全存储中的登录信息，请重试或重新打开软件")));
  store_->set_fail_reads(false);

  std::filesystem::create_directories(home_ / "accounts");
  std::ofstream(home_ / "accounts/logged-out") << "logged out";
  EXPECT_THAT(refresh_hub_session(*context_, old, true), FailsWith(Eq("UNAUTHORIZED: 已退出，请重新登录")));
  EXPECT_EQ(hub_->count("/api/auth/refresh"), 0u);
}

// A store that hands back other text than was written.
class AlteringStore : public os::MemoryCredentialStore {
 public:
  bool alter = false;
  base::Result<std::optional<std::string>> read(std::string_view service, std::string_view user) override {
    auto value = MemoryCredentialStore::read(service, user);
    if (alter && value && *value) **value += " ";
    return value;
  }
};

// Saving the renewed session: a refused write and a read-back that differs
// have their texts and leave the old session in place.
TEST_F(RenewalTest, SaveFailures) {
  const Session old = seed(0);
  const auto before = raw();
  store_->set_fail_writes(true);
  EXPECT_THAT(refresh_hub_session(*context_, old, false), FailsWith(Eq("AUTH_LOCAL_ERROR: 无法保存续期凭证")));
  store_->set_fail_writes(false);
  EXPECT_EQ(raw(), before);

  auto altering = std::make_shared<AlteringStore>();
  os::set_credential_store(altering);
  const Session again = seed(0);
  altering->alter = true;
  EXPECT_THAT(refresh_hub_session(*context_, again, false), FailsWith(Eq("AUTH_LOCAL_ERROR: 续期凭证保存校验失败")));
}

// A session replaced while the renewal request runs is not overwritten.
TEST_F(RenewalTest, SessionReplacedDuringRequestIsKept) {
  const Session old = seed(0);
  hub_->script("POST", "/api/auth/refresh", HubReply::late(800ms));
  Session replacement = old;
  replacement.token = "signed-in-again";
  std::thread writer([&] {
    for (const auto until = std::chrono::steady_clock::now() + zelqa::testing::kHangLimit;
         hub_->count("/api/auth/refresh") == 0 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(5ms);
    }
    // Written past the locks, as a store changed behind this process's back.
    must(store_->write("Zelqa.HubSession", base::sha256_hex(home_.path().string()),
                       must(records::session_to_text(replacement), "writable")),
         "written");
  });
  auto result = refresh_hub_session(*context_, old, false);
  writer.join();
  EXPECT_THAT(result, FailsWith(Eq("UNAUTHORIZED: 登录身份已变化")));
  EXPECT_EQ(stored(), replacement);
}

// Saving keeps the user, restart nonce and resume flag that the stored
// session holds, and saves nothing when its token changed.
TEST_F(RenewalTest, StoreRenewedSessionKeepsOthersFields) {
  Session current = seed(0);
  current.user.username = "renamed";
  current.restart_nonce.reset();
  current.resume_on_reopen = false;
  must(store_hub_session(*context_, current), "stored");

  Session old = current;
  Session next = current;
  next.token = "t2";
  next.user.username = "stale";
  next.restart_nonce = "stale-nonce";
  next.resume_on_reopen = true;
  EXPECT_THAT(store_renewed_session(*context_, old, next), HoldsValue(true));
  Session expected = next;
  expected.user = current.user;
  expected.restart_nonce = current.restart_nonce;
  expected.resume_on_reopen = current.resume_on_reopen;
  EXPECT_EQ(stored(), expected);

  EXPECT_THAT(store_renewed_session(*context_, old, next), HoldsValue(false));
  EXPECT_EQ(stored(), expected);
}

// Two threads renewing the same due session send one request and end with
// the same stored session.
TEST_F(RenewalTest, TwoThreadsOneRequest) {
  const Session old = seed(0);
  hub_->script("POST", "/api/auth/refresh", HubReply::late(300ms));
  base::Result<Session> first = base::fail("not run"), second = base::fail("not run");
  std::thread a([&] { first = refresh_hub_session(*context_, old, false); });
  std::thread b([&] { second = refresh_hub_session(*context_, old, false); });
  a.join();
  b.join();
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(first->token, second->token);
  EXPECT_EQ(stored().token, first->token);
  EXPECT_EQ(hub_->count("/api/auth/refresh"), 1u);
}

}  // namespace
}  // namespace zelqa::account

/*
 * Runs store_login against a test hub, feeding it sign-in replies that each test builds with
 * login_reply and often alters first. The outcome is read back from the credential store, from the
 * files in the accounts folder and from the requests the hub recorded. Together the cases pin an
 * order of steps: token and user are checked, "me" is asked, the refresh credential is checked,
 * then hub.json, the session entry and the removal of the sign-out marker follow. Storage failures
 * are provoked through the fixture's store or by directories placed where files belong.
 */
#include "account/store_login.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "access_check_support.h"
#include "account_test_support.h"
#include "base/time_text.h"
#include "base/uuid.h"
#include "testing/matchers.h"

namespace zelqa::account {
namespace {

using namespace std::chrono_literals;
using ::testing::Eq;
using nlohmann::json;
using peers::HubReply;
using records::Session;
using zelqa::testing::FailsWith;
using zelqa::testing::Succeeds;

// Binary mode keeps the bytes as they are on disk, so the comparison with the expected JSON is
// exact. A file that cannot be opened gives an empty string, not an error.
std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A store whose entries read back other than written, as a broken store would.
class GarblingStore final : public os::MemoryCredentialStore {
 public:
  base::Result<std::optional<std::string>> read(std::string_view service, std::string_view user) override {
    auto text = MemoryCredentialStore::read(service, user);
    // Failed reads and missing entries pass through unchanged. A trailing space is insignificant
    // in JSON, so the failure expected from this store calls for comparing the text, not just
    // parsing it.
    if (text && *text) **text += " ";
    return text;
  }
};

class StoreLoginTest : public test::HubAccountFixture {
 protected:
  std::filesystem::path accounts() const { return home_.path() / "accounts"; }
  // Signed, so that rows can add negative offsets such as -10.
  std::int64_t now() const { return static_cast<std::int64_t>(unix_now_secs(*context_)); }
};

// A good sign-in stores the session built from the reply and the hub's "me"
// user, records the hub, lifts the sign-out marker, and the next access
// check is a full one.
TEST_F(StoreLoginTest, StoresTheConfirmedSession) {
  const auto folder = sign_in("lin");
  // Leaves a passed access check behind in the context, which the last lines of this test need.
  ASSERT_THAT(ensure_hub_access(*context_, folder, ""), Succeeds());
  std::filesystem::create_directories(accounts());
  std::ofstream(accounts() / "logged-out") << "logged out";
  hub_->add_account({"lin", "secret", test::kLinId, "admin", {"qa", "x"}});  // the hub's current view

  json reply = login_reply("lin");
  reply["user"]["role"] = "user";  // the sign-in reply is older than "me"
  // Drops the requests made by the sign-in and check above, so the count of one below belongs to
  // store_login alone.
  hub_->clear_requests();
  ASSERT_THAT(store_login(*context_, hub_->address(), reply, /*resume_on_reopen=*/true), Succeeds());

  const auto me = hub_->requests_to("/api/auth/me");
  ASSERT_EQ(me.size(), 1u);
  EXPECT_EQ(me[0].header("Authorization"), "Bearer " + reply["token"].get<std::string>());
  const Session s = must(read_hub_session(), "stored");
  EXPECT_EQ(s.hub, hub_->address());
  EXPECT_EQ(s.token, reply["token"]);
  EXPECT_EQ(s.refresh_token, reply["refresh_token"]);
  // The role is "admin" as the hub has it, although the reply said "user": the answer of "me"
  // wins.
  EXPECT_EQ(s.user, (records::User{test::kLinId, "lin", "admin", {"qa", "x"}}));
  EXPECT_TRUE(s.resume_on_reopen);
  EXPECT_EQ(s.restart_nonce, std::nullopt);
  EXPECT_EQ(s.refresh_failure, std::nullopt);
  ASSERT_TRUE(s.session_epoch);
  EXPECT_TRUE(base::Uuid::parse(*s.session_epoch));
  EXPECT_EQ(read_all(accounts() / "hub.json"), "{\"platformUrl\":\"" + hub_->address() + "\"}");
  EXPECT_FALSE(std::filesystem::exists(accounts() / "logged-out"));

  // After emptying the record, one "me" request proves that the check passed before store_login
  // was not reused.
  hub_->clear_requests();
  EXPECT_THAT(ensure_hub_access(*context_, folder, "x"), Succeeds());
  EXPECT_EQ(hub_->count("/api/auth/me"), 1u);
}

// The session's expiry and renewal time follow the reply: the token expiry
// when it is ahead, else the refresh expiry, else unknown; renewal two
// minutes before, never before now.
TEST_F(StoreLoginTest, LifetimesFollowTheReply) {
  struct Row {
    const char* name;
    std::optional<std::int64_t> token_expires;    // offset from now
    std::optional<std::int64_t> refresh_expires;  // offset from now
    std::uint64_t expires_at;                     // 0: now + the given offset below
    std::int64_t expires_offset;
    std::int64_t refresh_at_offset;
  };
  const std::uint64_t unknown = records::kUnknownExpiry;
  // Worked values: 3600 gives renewal at 3480. A token expiry of -10 is past, so 86400 counts and
  // renewal is at 86280. For 60, 60 - 120 would be -60, which is raised to 0, meaning now.
  const std::vector<Row> rows = {
      {"token ahead", 3600, 86400, 0, 3600, 3600 - 120},
      {"token past, refresh ahead", -10, 86400, 0, 86400, 86400 - 120},
      {"token 60 s ahead", 60, std::nullopt, 0, 60, 0},
      {"neither", std::nullopt, std::nullopt, unknown, 0, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    json reply = login_reply("lin");
    // Both fields are removed first, so an offset left as nullopt means an absent field and not a
    // default from login_reply.
    reply.erase("token_expires_at");
    reply.erase("refresh_expires_at");
    if (row.token_expires) reply["token_expires_at"] = base::format_rfc3339(now() + *row.token_expires);
    if (row.refresh_expires) reply["refresh_expires_at"] = base::format_rfc3339(now() + *row.refresh_expires);
    ASSERT_THAT(store_login(*context_, hub_->address(), reply, false), Succeeds());
    const Session s = must(read_hub_session(), "stored");
    // Read again after the call; the exact comparisons need the context's clock to show the same
    // second as when the reply was built.
    const auto n = static_cast<std::uint64_t>(now());
    if (row.expires_at == unknown) {
      EXPECT_EQ(s.expires_at, unknown);
      EXPECT_EQ(s.refresh_at, unknown - 120);
    } else {
      EXPECT_EQ(s.expires_at, n + static_cast<std::uint64_t>(row.expires_offset));
      EXPECT_EQ(s.refresh_at, n + static_cast<std::uint64_t>(row.refresh_at_offset));
    }
    // The refresh expiry is stored in its own right, even where the token expiry decides
    // expires_at, as in the first row.
    EXPECT_EQ(s.refresh_expires_at,
              row.refresh_expires ? std::optional<std::uint64_t>(n + static_cast<std::uint64_t>(*row.refresh_expires))
                                  : std::nullopt);
  }
}

// Two sign-ins of the same account get two different sign-in epochs.
TEST_F(StoreLoginTest, EachSignInHasItsOwnEpoch) {
  json reply = login_reply("lin");
  ASSERT_THAT(store_login(*context_, hub_->address(), reply, false), Succeeds());
  const auto first = must(read_hub_session(), "stored").session_epoch;
  ASSERT_THAT(store_login(*context_, hub_->address(), reply, false), Succeeds());
  // The same reply is stored twice, so the difference must come from the call itself. Two missing
  // epochs would compare equal and fail here too.
  EXPECT_NE(must(read_hub_session(), "stored").session_epoch, first);
}

// Replies the program must not store are refused with their texts before
// anything changes: no hub.json, no entry, the marker kept.
TEST_F(StoreLoginTest, UnusableRepliesChangeNothing) {
  struct Row {
    const char* name;
    std::function<void(json&)> change;
    std::string text;
    std::size_t me_requests;
  };
  // The last column shows how far a reply gets: the first five rows fail before the hub is asked,
  // the other six after one "me" request. An unreadable refresh expiry is refused, whereas an
  // absent one is accepted in LifetimesFollowTheReply.
  const std::vector<Row> rows = {
      {"empty token", [](json& r) { r["token"] = ""; }, "登录未完成，请重试", 0},
      {"no token", [](json& r) { r.erase("token"); }, "登录未完成，请重试", 0},
      {"token not a text", [](json& r) { r["token"] = 5; }, "登录未完成，请重试", 0},
      {"user missing", [](json& r) { r.erase("user"); },
       "AUTH_INVALID_RESPONSE: 登录服务返回的账号信息不完整", 0},
      {"user id no UUID", [](json& r) { r["user"]["id"] = "42"; },
       "AUTH_INVALID_RESPONSE: 登录服务返回的账号标识无效", 0},
      {"another user than me", [](json& r) { r["user"]["id"] = test::kMeiId; }, "登录信息不一致，请重新登录", 1},
      {"token refused by me", [](json& r) { r["token"] = "at_forged"; }, "UNAUTHORIZED: 登录已过期，请重新登录", 1},
      {"no refresh token", [](json& r) { r.erase("refresh_token"); },
       "AUTH_INVALID_RESPONSE: 登录服务未返回续期凭证", 1},
      {"blank refresh token", [](json& r) { r["refresh_token"] = "  "; },
       "AUTH_INVALID_RESPONSE: 登录服务未返回续期凭证", 1},
      {"refresh expiry past", [this](json& r) { r["refresh_expires_at"] = base::format_rfc3339(now() - 1); },
       "AUTH_INVALID_RESPONSE: 续期凭证有效期无效", 1},
      {"refresh expiry unreadable", [](json& r) { r["refresh_expires_at"] = "tomorrow"; },
       "AUTH_INVALID_RESPONSE: 续期凭证有效期无效", 1},
  };
  // An ofstream creates no directories; without this the marker would silently not be written.
  std::filesystem::create_directories(accounts());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Written anew for each row, so a marker lost in one row cannot affect the next.
    std::ofstream(accounts() / "logged-out") << "logged out";
    json reply = login_reply("lin");
    row.change(reply);
    hub_->clear_requests();
    EXPECT_THAT(store_login(*context_, hub_->address(), reply, false), FailsWith(Eq(row.text)));
    EXPECT_EQ(hub_->count("/api/auth/me"), row.me_requests);
    EXPECT_FALSE(std::filesystem::exists(accounts() / "hub.json"));
    EXPECT_EQ(store_->size(), 0u);
    EXPECT_TRUE(std::filesystem::exists(accounts() / "logged-out"));
  }
}

// Failures while storing have their texts and stop at their step.
TEST_F(StoreLoginTest, StorageFailuresHaveTheirTexts) {
  std::filesystem::create_directories(accounts());
  {
    SCOPED_TRACE("hub.json cannot be written");
    // A directory that is not empty cannot be overwritten by a file, which makes the write fail.
    std::filesystem::create_directories(accounts() / "hub.json" / "occupied");
    EXPECT_THAT(store_login(*context_, hub_->address(), login_reply("lin"), false),
                FailsWith(Eq("无法保存服务地址，请重试")));
    EXPECT_EQ(store_->size(), 0u);
    // The next block expects hub.json to be written, so the obstacle has to go, contents included.
    std::filesystem::remove_all(accounts() / "hub.json");
  }
  {
    SCOPED_TRACE("the store refuses the write");
    store_->set_fail_writes(true);
    EXPECT_THAT(store_login(*context_, hub_->address(), login_reply("lin"), false),
                FailsWith(Eq("无法保存登录凭据到系统安全存储")));
    store_->set_fail_writes(false);
    EXPECT_EQ(store_->size(), 0u);
    // Written before the session, as the order of the steps says.
    EXPECT_TRUE(std::filesystem::exists(accounts() / "hub.json"));
  }
  {
    SCOPED_TRACE("the entry reads back other than written");
    os::set_credential_store(std::make_shared<GarblingStore>());
    EXPECT_THAT(store_login(*context_, hub_->address(), login_reply("lin"), false),
                FailsWith(Eq("登录凭据保存后校验失败，请重试")));
    // The garbled entry went into the other store object, so store_ is still empty and the count
    // of one below comes from the last block.
    os::set_credential_store(store_);
  }
  {
    SCOPED_TRACE("the sign-out marker cannot be removed");
    // Removing a single path fails on a directory with contents, so the marker stays.
    std::filesystem::create_directories(accounts() / "logged-out" / "occupied");
    EXPECT_THAT(store_login(*context_, hub_->address(), login_reply("lin"), false),
                FailsWith(Eq("无法完成登录状态切换")));
    // The session is already stored when lifting the marker fails, which shows that the marker
    // comes last.
    EXPECT_EQ(store_->size(), 1u);
  }
}

// The account-store lock held by another process keeps the sign-in waiting
// until it is released; the sign-in then completes.
TEST_F(StoreLoginTest, WaitsForTheAccountStoreLock) {
  test::LockHolderProcess holder(home_.path(), 300ms);
  // Without the lock really held, the sign-in would have nothing to wait for and the timing would
  // prove nothing.
  ASSERT_TRUE(holder.held());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THAT(store_login(*context_, hub_->address(), login_reply("lin"), false), Succeeds());
  // The bound is below the holder's 300 ms because part of that time may pass before the clock is
  // started.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  EXPECT_EQ(store_->size(), 1u);
}

}  // namespace
}  // namespace zelqa::account

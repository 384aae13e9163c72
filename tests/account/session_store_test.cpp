#include "account/session_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "account/account_context.h"
#include "account/hub_address.h"
#include "base/sha256.h"
#include "os/environment.h"
#include "os/memory_credential_store.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace zelqa::account {
namespace {

using ::testing::Eq;
using zelqa::testing::FailsWith;
using zelqa::testing::HoldsValue;

template <class T>
::testing::AssertionResult Ok(const base::Result<T>& r) {
  if (r) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "fails with \"" << r.error().message << "\"";
}

records::Session sample_session(std::string token = "tok-1") {
  records::Session s;
  s.hub = "https://hub.example";
  s.token = std::move(token);
  s.user = {"0f8fad5b-d9cb-469f-a165-70867728950e", "lin", "user", {"qa"}};
  s.refresh_token = "ref-1";
  s.refresh_expires_at = 1900000000;
  s.session_epoch = "1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b";
  s.refresh_at = 1800000000;
  s.expires_at = 1800000120;
  return s;
}

// Every case gets its own account home and an empty in-memory store.
class SessionStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_home_ = os::get_env("ZELQA_ACCOUNT_HOME");
    os::set_env("ZELQA_ACCOUNT_HOME", home_.path().string());
    os::set_credential_store(store_);
  }
  void TearDown() override {
    os::set_credential_store(nullptr);
    if (saved_home_) os::set_env("ZELQA_ACCOUNT_HOME", *saved_home_); else os::unset_env("ZELQA_ACCOUNT_HOME");
  }

  std::string home_key() const { return base::sha256_hex(home_.path().string()); }
  std::optional<std::string> raw_session() {
    return must(store_->read("Zelqa.HubSession", home_key()), "memory store reads");
  }
  void put_raw_session(std::string_view text) {
    must(store_->write("Zelqa.HubSession", home_key(), text), "memory store writes");
  }
  void write_marker() {
    std::filesystem::create_directories(home_ / "accounts");
    std::ofstream(home_ / "accounts/logged-out") << "logged out";
  }

  testing::TempDir home_;
  std::shared_ptr<os::MemoryCredentialStore> store_ = std::make_shared<os::MemoryCredentialStore>();
  std::optional<std::string> saved_home_;
  AccountContext context_;
};

// The session is kept under "Zelqa.HubSession" and the SHA-256 of the account
// home's path, as its exact compact JSON, and reads back equal.
TEST_F(SessionStoreTest, StoresUnderAccountHomeKey) {
  const records::Session s = sample_session();
  ASSERT_TRUE(Ok(store_hub_session(context_, s)));
  EXPECT_EQ(raw_session(), must(records::session_to_text(s), "writable"));
  EXPECT_EQ(store_->size(), 1u);
  EXPECT_THAT(read_hub_session(), HoldsValue(s));
  auto entry = hub_session_entry();
  ASSERT_TRUE(Ok(entry));
  EXPECT_EQ(entry->service(), "Zelqa.HubSession");
  EXPECT_EQ(entry->user(), home_key());
}

// Two account homes on one machine keep two sessions.
TEST_F(SessionStoreTest, AccountHomesKeepSeparateSessions) {
  ASSERT_TRUE(Ok(store_hub_session(context_, sample_session("first"))));
  testing::TempDir other;
  os::set_env("ZELQA_ACCOUNT_HOME", other.path().string());
  EXPECT_THAT(read_hub_session(), FailsWith(Eq("UNAUTHORIZED: 请登录")));
  ASSERT_TRUE(Ok(store_hub_session(context_, sample_session("second"))));
  EXPECT_EQ(store_->size(), 2u);
  os::set_env("ZELQA_ACCOUNT_HOME", home_.path().string());
  EXPECT_EQ(read_hub_session()->token, "first");
}

// Each way reading can fail has its own text, and no failed read changes
// what is stored.
TEST_F(SessionStoreTest, ReadFailuresKeepTheEntry) {
  EXPECT_THAT(read_hub_session(), FailsWith(Eq("UNAUTHORIZED: 请登录")));

  struct Case {
    const char* name;
    std::string stored;
    bool marker;
    bool store_fails;
    const char* text;
  };
  const std::string good = must(records::session_to_text(sample_session()), "writable");
  const std::vector<Case> cases = {
      {"cleared session", "{}", false, false, "AUTH_LOCAL_ERROR: 本机登录记录无法读取，请重新登录"},
      {"not JSON", "tok", false, false, "AUTH_LOCAL_ERROR: 本机登录记录无法读取，请重新登录"},
      {"wrong type", R"({"hub":"h","token":"t","user":{"id":"i","username":"u","role":"user","authorizations":[]},"refresh_at":"5"})",
       false, false, "AUTH_LOCAL_ERROR: 本机登录记录无法读取，请重新登录"},
      {"store unreadable", good, false, true,
       "AUTH_LOCAL_ERROR: 无法读取系统安全存储中的登录信息，请重试或重新打开软件"},
      {"signed out", good, true, false, "UNAUTHORIZED: 已退出，请重新登录"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put_raw_session(c.stored);
    if (c.marker) write_marker();
    store_->set_fail_reads(c.store_fails);
    EXPECT_THAT(read_hub_session(), FailsWith(Eq(c.text)));
    store_->set_fail_reads(false);
    EXPECT_EQ(raw_session(), c.stored);
    std::filesystem::remove(home_ / "accounts/logged-out");
  }
}

// A write that the store refuses, or a session that cannot be written as
// JSON, leaves the stored session exactly as it was.
TEST_F(SessionStoreTest, FailedWriteKeepsOldSession) {
  ASSERT_TRUE(Ok(store_hub_session(context_, sample_session("old"))));
  const auto before = raw_session();

  store_->set_fail_writes(true);
  EXPECT_FALSE(store_hub_session(context_, sample_session("new")));
  store_->set_fail_writes(false);
  EXPECT_EQ(raw_session(), before);

  EXPECT_FALSE(store_hub_session(context_, sample_session("bad\xff")));
  EXPECT_EQ(raw_session(), before);
}

// Signing out overwrites the secret with "{}" and deletes it; a failed delete
// leaves "{}" (which no longer reads as a session), a failed overwrite leaves
// the old session; each is reported with its own text. A write forgets the
// context's reused access-check answer.
TEST_F(SessionStoreTest, ClearOverwritesThenDeletes) {
  context_.access_answer().entry = AccessAnswerMemory::Entry{"earlier sign-in", {}, {}};
  ASSERT_TRUE(Ok(store_hub_session(context_, sample_session())));
  EXPECT_FALSE(context_.access_answer().entry.has_value());
  context_.access_answer().entry = AccessAnswerMemory::Entry{"earlier sign-in", {}, {}};
  EXPECT_TRUE(Ok(clear_hub_session(context_)));
  EXPECT_FALSE(context_.access_answer().entry.has_value());
  EXPECT_EQ(raw_session(), std::nullopt);
  EXPECT_THAT(read_hub_session(), FailsWith(Eq("UNAUTHORIZED: 请登录")));

  ASSERT_TRUE(Ok(store_hub_session(context_, sample_session())));
  store_->set_fail_removes(true);
  EXPECT_THAT(clear_hub_session(context_), FailsWith(Eq("无法清除系统登录凭据")));
  store_->set_fail_removes(false);
  EXPECT_EQ(raw_session(), "{}");
  EXPECT_THAT(read_hub_session(), FailsWith(Eq("AUTH_LOCAL_ERROR: 本机登录记录无法读取，请重新登录")));

  ASSERT_TRUE(Ok(store_hub_session(context_, sample_session("kept"))));
  const auto before = raw_session();
  store_->set_fail_writes(true);
  EXPECT_THAT(clear_hub_session(context_), FailsWith(Eq("已锁定账号，但系统无法清理旧凭据")));
  store_->set_fail_writes(false);
  EXPECT_EQ(raw_session(), before);
}

// The access check's read sees every change of the stored text at once,
// whoever made it (another process renews or clears without telling this
// context), and every failure, including the sign-out marker, even when the
// text is the one it read before.
TEST_F(SessionStoreTest, ContextReadSeesEveryChangeOfTheStore) {
  const std::string first = must(records::session_to_text(sample_session("tok-1")), "writable");
  const std::string renewed = must(records::session_to_text(sample_session("tok-2")), "writable");
  struct Step {
    const char* name;
    std::optional<std::string> stored;  // nothing: the entry is deleted
    bool marker;
    std::optional<std::string> token;   // nothing: the read fails with `text`
    const char* text;
  };
  const std::vector<Step> steps = {
      {"first read", first, false, "tok-1", ""},
      {"same text again", first, false, "tok-1", ""},
      {"renewed elsewhere", renewed, false, "tok-2", ""},
      {"cleared elsewhere", "{}", false, std::nullopt, "AUTH_LOCAL_ERROR: 本机登录记录无法读取，请重新登录"},
      {"signed in again", first, false, "tok-1", ""},
      {"signed out marker", first, true, std::nullopt, "UNAUTHORIZED: 已退出，请重新登录"},
      {"entry deleted", std::nullopt, false, std::nullopt, "UNAUTHORIZED: 请登录"},
      {"back after deletion", first, false, "tok-1", ""},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.stored) {
      put_raw_session(*step.stored);
    } else {
      must(store_->remove("Zelqa.HubSession", home_key()), "memory store removes");
    }
    if (step.marker) write_marker();
    const auto read = read_hub_session(context_);
    if (step.token) {
      ASSERT_TRUE(Ok(read));
      EXPECT_EQ(read->token, *step.token);
      EXPECT_EQ(*read, must(read_hub_session(), "the plain read agrees"));
    } else {
      EXPECT_THAT(read, FailsWith(Eq(step.text)));
    }
    std::filesystem::remove(home_ / "accounts/logged-out");
  }
}

// A store that counts the reads of the hub session.
class CountingStore : public os::MemoryCredentialStore {
 public:
  base::Result<std::optional<std::string>> read(std::string_view service,
                                                std::string_view user) override {
    if (service == kHubSessionService) ++reads;
    return MemoryCredentialStore::read(service, user);
  }
  int reads = 0;
};

// Every writer of the session renews the account home's stamp: while it
// stands, the access check's read takes the session it read last without
// asking the store; a write through any context (another process renewing,
// signing in again, clearing) makes the next read ask the store; the
// sign-out marker is looked at every time; without a usable stamp (none, or
// one that is no file) every read asks the store. The read that must not
// wait answers the same wherever no store read is needed, and nothing
// elsewhere.
TEST_F(SessionStoreTest, ContextReadAsksTheStoreAgainOnlyAfterAWriterRenewedTheStamp) {
  auto counting = std::make_shared<CountingStore>();
  os::set_credential_store(counting);
  AccountContext elsewhere;  // the other process's writer
  const auto stamp = home_ / "accounts" / std::string(kSessionStampFileName);
  struct Step {
    const char* name;
    std::function<void()> act;
    std::optional<std::string> token;  // nothing: the read fails with `text`
    const char* text;
    int store_reads;
  };
  const std::vector<Step> steps = {
      {"signed in elsewhere",
       [&] { ASSERT_TRUE(Ok(store_hub_session(elsewhere, sample_session("tok-1")))); }, "tok-1", "",
       1},
      {"nothing written since", [] {}, "tok-1", "", 0},
      {"renewed elsewhere",
       [&] { ASSERT_TRUE(Ok(store_hub_session(elsewhere, sample_session("tok-2")))); }, "tok-2", "",
       1},
      {"signed out elsewhere, before the entry is cleared", [&] { write_marker(); }, std::nullopt,
       "UNAUTHORIZED: 已退出，请重新登录", 0},
      {"cleared elsewhere",
       [&] {
         std::filesystem::remove(home_ / "accounts/logged-out");
         ASSERT_TRUE(Ok(clear_hub_session(elsewhere)));
       },
       std::nullopt, "UNAUTHORIZED: 请登录", 1},
      {"signed in again in this process",
       [&] { ASSERT_TRUE(Ok(store_hub_session(context_, sample_session("tok-3")))); }, "tok-3", "",
       1},
      {"nothing written since, again", [] {}, "tok-3", "", 0},
      {"no stamp, written without one",
       [&] {
         std::filesystem::remove(stamp);
         must(counting->write(kHubSessionService, home_key(),
                              must(records::session_to_text(sample_session("tok-4")), "writable")),
              "the store writes");
       },
       "tok-4", "", 1},
      {"still no stamp", [] {}, "tok-4", "", 1},
      {"a stamp that is no file",
       [&] {
         std::filesystem::create_directories(stamp / "held");
         ASSERT_TRUE(Ok(store_hub_session(elsewhere, sample_session("tok-5"))));
       },
       "tok-5", "", 1},
      {"still no usable stamp", [] {}, "tok-5", "", 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    const int before = counting->reads;
    // The read that never asks the store answers exactly where the full read
    // would not ask it either.
    const auto held = read_held_hub_session(context_);
    EXPECT_EQ(counting->reads, before);
    EXPECT_EQ(held.has_value(), step.store_reads == 0);
    const auto read = read_hub_session(context_);
    EXPECT_EQ(counting->reads - before, step.store_reads);
    for (const auto* answer : {&read, held ? &*held : &read}) {
      if (step.token) {
        ASSERT_TRUE(Ok(*answer));
        EXPECT_EQ((*answer)->token, *step.token);
      } else {
        EXPECT_THAT(*answer, FailsWith(Eq(step.text)));
      }
    }
  }
}

// A store that hands back other text than was written.
class AlteringStore : public os::MemoryCredentialStore {
 public:
  base::Result<std::optional<std::string>> read(std::string_view service, std::string_view user) override {
    auto value = MemoryCredentialStore::read(service, user);
    if (value && *value) **value += " ";
    return value;
  }
};

// The remembered login is kept per account home and hub address, with the
// user name trimmed and the password as typed; "remember" off deletes it, and
// deleting a missing one succeeds.
TEST_F(SessionStoreTest, RememberedLoginSaveAndForget) {
  const std::string key = base::sha256_hex(home_.path().string() + ":" + read_hub_config());
  ASSERT_TRUE(Ok(save_remembered_login("  lin \t", " pass word ", true)));
  EXPECT_THAT(store_->read("Zelqa.RememberedLogin", key),
              HoldsValue(std::optional<std::string>(R"({"username":"lin","password":" pass word "})")));
  EXPECT_THAT(read_remembered_login(), HoldsValue(std::optional<records::RememberedLogin>(records::RememberedLogin{"lin", " pass word "})));

  ASSERT_TRUE(Ok(save_remembered_login("lin", "pw", false)));
  EXPECT_FALSE(store_->contains("Zelqa.RememberedLogin", key));
  EXPECT_THAT(read_remembered_login(), HoldsValue(std::optional<records::RememberedLogin>()));
  EXPECT_TRUE(Ok(forget_remembered_login()));
}

// The remembered login's failures, each with its text.
TEST_F(SessionStoreTest, RememberedLoginFailures) {
  store_->set_fail_writes(true);
  EXPECT_THAT(save_remembered_login("lin", "pw", true), FailsWith(Eq("无法安全保存账号和密码")));
  store_->set_fail_writes(false);

  EXPECT_THAT(save_remembered_login("lin", "p\xff", true), FailsWith(Eq("无法保存登录信息")));

  store_->set_fail_removes(true);
  EXPECT_THAT(save_remembered_login("lin", "pw", false), FailsWith(Eq("无法清除保存的登录信息，请重试")));
  store_->set_fail_removes(false);

  ASSERT_TRUE(Ok(save_remembered_login("lin", "pw", true)));
  store_->set_fail_reads(true);
  EXPECT_THAT(read_remembered_login(), FailsWith(Eq("无法读取保存的登录信息，请重新输入")));
  store_->set_fail_reads(false);

  auto entry = remembered_login_store();
  ASSERT_TRUE(Ok(entry));
  ASSERT_TRUE(Ok(entry->write(R"({"username":"lin"})")));
  EXPECT_THAT(read_remembered_login(), FailsWith(Eq("保存的登录信息无效，请重新输入")));

  os::set_credential_store(std::make_shared<AlteringStore>());
  EXPECT_THAT(save_remembered_login("lin", "pw", true), FailsWith(Eq("保存的登录信息校验失败")));
}

// A path that is not UTF-8 is keyed by its text with U+FFFD for each broken
// sequence.
TEST(PathTextLossy, ReplacesBrokenSequences) {
  EXPECT_EQ(path_text_lossy("/home/\xe6\x9d\x8e"), "/home/\xe6\x9d\x8e");
  EXPECT_EQ(path_text_lossy("/a\xff" "b"), "/a\xef\xbf\xbd" "b");
  EXPECT_EQ(path_text_lossy("/a\xe6\x9d" "b"), "/a\xef\xbf\xbd" "b");
  EXPECT_EQ(path_text_lossy("/a\xed\xa0\x80"), "/a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_EQ(path_text_lossy("\xf0\x9f\x98"), "\xef\xbf\xbd");
}

}  // namespace
}  // namespace zelqa::account

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "access_check_support.h"
#include "account/access_check.h"
#include "account/account_refs.h"
#include "base/atomic_file.h"
#include "testing/file_opens.h"
#include "testing/files.h"
#include "testing/matchers.h"

namespace zelqa::account {
namespace {

using namespace std::chrono_literals;
using ::testing::Eq;
using ::testing::Field;
using nlohmann::json;
using peers::HubReply;
using records::Session;
using zelqa::testing::FailsWith;
using zelqa::testing::HoldsValue;
using zelqa::testing::Succeeds;

auto HasUserId(const char* id) { return HoldsValue(Field(&records::User::id, Eq(id))); }

class AccessCheckTest : public test::HubAccountFixture {
 protected:
  void write_hub_json(const std::string& content) {
    must(base::write_file_atomically(home_.path() / "accounts" / "hub.json", content), "hub.json written");
  }
  Session stored() { return must(read_hub_session(), "a stored session"); }
};

// Checks less than 5 s apart reuse the hub's answer; the first check 5 s or
// more after the full one asks the hub again ("status" and "me").
TEST_F(AccessCheckTest, ReusesAGoodAnswerForLessThanFiveSeconds) {
  const auto folder = sign_in("lin");
  EXPECT_THAT(ensure_hub_access(*context_, folder, ""), HasUserId(test::kLinId));
  EXPECT_EQ(hub_->count("/api/auth/status"), 1u);
  EXPECT_EQ(hub_->count("/api/auth/me"), 1u);

  clock_->advance(3s);
  EXPECT_THAT(ensure_hub_access(*context_, folder, "qa"), HasUserId(test::kLinId));
  clock_->advance(1999ms);  // 4.999 s after the full check
  EXPECT_THAT(ensure_hub_access(*context_, folder, ""), HasUserId(test::kLinId));
  EXPECT_EQ(hub_->requests().size(), 2u);

  clock_->advance(1ms);  // 5 s
  EXPECT_THAT(ensure_hub_access(*context_, folder, ""), HasUserId(test::kLinId));
  EXPECT_EQ(hub_->count("/api/auth/status"), 2u);
  EXPECT_EQ(hub_->count("/api/auth/me"), 2u);
}

// The reused answer belongs to the context that got it: another context (as
// another process would) asks the hub itself, and a session written through
// one context leaves the other's answer to its own clock.
TEST_F(AccessCheckTest, EachContextKeepsItsOwnAnswer) {
  const auto folder = sign_in("lin");
  AccountContext other(clock_);
  ASSERT_THAT(ensure_hub_access(*context_, folder, ""), HasUserId(test::kLinId));
  EXPECT_THAT(ensure_hub_access(other, folder, ""), HasUserId(test::kLinId));
  EXPECT_EQ(hub_->count("/api/auth/me"), 2u);

  EXPECT_THAT(ensure_hub_access(*context_, folder, ""), HasUserId(test::kLinId));
  EXPECT_THAT(ensure_hub_access(other, folder, ""), HasUserId(test::kLinId));
  EXPECT_EQ(hub_->count("/api/auth/me"), 2u) << "both reuse their own answer";

  must(store_hub_session(*context_, stored()), "rewritten through the first context");
  EXPECT_THAT(ensure_hub_access(other, folder, ""), HasUserId(test::kLinId));
  EXPECT_EQ(hub_->count("/api/auth/me"), 2u) << "the other context was not told";
  EXPECT_THAT(ensure_hub_access(*context_, folder, ""), HasUserId(test::kLinId));
  EXPECT_EQ(hub_->count("/api/auth/me"), 3u) << "the writing context forgot its answer";
}

// A check whose user lacks the authorization still stores the answer: the
// next check within 5 s passes for another name without a request.
TEST_F(AccessCheckTest, MissingAuthorizationStillFillsTheCache) {
  const auto folder = sign_in("mei");
  EXPECT_THAT(ensure_hub_access(*context_, folder, "qa"), FailsWith(Eq("FORBIDDEN: 当前账号没有该功能授权")));
  EXPECT_THAT(ensure_hub_access(*context_, folder, "qa"), FailsWith(Eq("FORBIDDEN: 当前账号没有该功能授权")));
  EXPECT_THAT(ensure_hub_access(*context_, folder, "docgen"), HasUserId(test::kMeiId));
  EXPECT_THAT(ensure_hub_access(*context_, folder, ""), HasUserId(test::kMeiId));
  EXPECT_EQ(hub_->count("/api/auth/me"), 1u);
}

// A check reads "accounts/hub.json" once and the stored session once, and
// the session again only where the check matches it with the hub's answer
// (after "me", and before the answer is kept); a reused answer needs no
// further read, and while no writer has renewed the session stamp since the
// last read, not even the first; signed out, the check stops at the marker
// and reads neither.
TEST_F(AccessCheckTest, ReadsEachFileOnlyWhereTheCheckAsksForIt) {
  const auto folder = sign_in("lin");
  ASSERT_TRUE(std::filesystem::exists(home_.path() / "accounts" / "hub.json"));
  const auto counting = std::make_shared<test::CountingCredentialStore>(store_);
  os::set_credential_store(counting);
  zelqa::testing::FileOpens opens(home_.path() / "accounts");
  struct Row {
    const char* name;
    std::function<void()> before;
    int session_reads;
    int hub_json_reads;
    std::optional<std::string> error;
  };
  const std::vector<Row> rows = {
      {"full check", [] {}, 3, 1, std::nullopt},
      {"reused answer", [this] { clock_->advance(2s); }, 0, 1, std::nullopt},
      {"signed out", [this] { std::ofstream(home_.path() / "accounts" / "logged-out") << "x"; }, 0,
       0, "UNAUTHORIZED: 已退出，请重新登录"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.before();
    counting->take_session_reads();
    opens.take("hub.json");
    const auto user = ensure_hub_access(*context_, folder, "");
    if (row.error) {
      EXPECT_THAT(user, FailsWith(Eq(*row.error)));
    } else {
      EXPECT_THAT(user, HasUserId(test::kLinId));
    }
    EXPECT_EQ(counting->take_session_reads(), row.session_reads);
    EXPECT_EQ(opens.take("hub.json"), row.hub_json_reads);
  }
}

// The check made at once answers as the full check does wherever that needs
// neither the credential store nor the hub, and gives nothing, asking
// neither, wherever the full check would ask one of them.
TEST_F(AccessCheckTest, AtOnceAnswersOnlyWhatNeedsNeitherTheStoreNorTheHub) {
  const auto folder = sign_in("lin");
  const auto hub_json = home_.path() / "accounts" / "hub.json";
  const std::string hub_text = zelqa::testing::read_text(hub_json);
  const auto counting = std::make_shared<test::CountingCredentialStore>(store_);
  os::set_credential_store(counting);
  AccountContext elsewhere(clock_);
  struct Step {
    const char* name;
    std::function<void()> act;
    const char* authorization;
    const char* at_once;  // null: nothing; else the user's id or the refusal's text
  };
  const std::vector<Step> steps = {
      {"never checked in this context", [] {}, "", nullptr},
      {"within 5 s of the hub's answer", [&] { clock_->advance(2s); }, "", test::kLinId},
      {"an authorization the account lacks", [] {}, "billing", "FORBIDDEN: 当前账号没有该功能授权"},
      {"5 s after the hub's answer", [&] { clock_->advance(5s); }, "", nullptr},
      {"signed out", [&] { std::ofstream(home_.path() / "accounts" / "logged-out") << "x"; }, "",
       "UNAUTHORIZED: 已退出，请重新登录"},
      {"hub.json names another hub",
       [&] {
         std::filesystem::remove(home_.path() / "accounts" / "logged-out");
         write_hub_json(R"({"platformUrl":"https://other-hub.example"})");
       },
       "", "UNAUTHORIZED: 账号已切换，请重新登录"},
      {"the session rewritten here",
       [&] {
         write_hub_json(hub_text);
         must(store_hub_session(*context_, stored()), "rewritten");
       },
       "", nullptr},
      {"the session rewritten elsewhere", [&] { must(store_hub_session(elsewhere, stored()), "rewritten"); },
       "", nullptr},
      {"nothing written since", [] {}, "", test::kLinId},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act();
    counting->take_session_reads();
    const std::size_t hub_requests = hub_->requests().size();
    const auto at_once = ensure_hub_access_at_once(*context_, folder, step.authorization);
    EXPECT_EQ(counting->take_session_reads(), 0);
    EXPECT_EQ(hub_->requests().size(), hub_requests);
    const auto full = ensure_hub_access(*context_, folder, step.authorization);
    if (step.at_once == nullptr) {
      EXPECT_FALSE(at_once.has_value());
    } else {
      ASSERT_TRUE(at_once.has_value());
      if (*at_once) {
        EXPECT_EQ((*at_once)->id, step.at_once);
        EXPECT_THAT(full, HasUserId(step.at_once));
      } else {
        EXPECT_EQ(at_once->error().message, step.at_once);
        EXPECT_THAT(full, FailsWith(Eq(step.at_once)));
      }
    }
  }
}

// Every write of the stored session ends the reuse, also one that keeps the
// token (a restart nonce, a changed profile), and so does a renewal.
TEST_F(AccessCheckTest, WritersOfTheLoginEndTheReuse) {
  const auto folder = sign_in("lin");
  ASSERT_THAT(ensure_hub_access(*context_, folder, ""), Succeeds());

  Session with_nonce = stored();
  with_nonce.restart_nonce = "6f1c2d8e-8b7a-4c3d-9e2f-1a2b3c4d5e6f";
  must(store_hub_session(*context_, with_nonce), "rewritten");
  EXPECT_THAT(ensure_hub_access(*context_, folder, ""), Succeeds());
  EXPECT_EQ(hub_->count("/api/auth/me"), 2u);

  ASSERT_THAT(refresh_hub_session(*context_, stored(), /*force=*/true), Succeeds());
  EXPECT_THAT(ensure_hub_access(*context_, folder, ""), Succeeds());
  EXPECT_EQ(hub_->count("/api/auth/me"), 3u);
}

// Each refusal gets its own text; a refusal leaves the stored session and
// the reused answer as they were and writes no access log.
TEST_F(AccessCheckTest, RefusalsHaveTheirTexts) {
  struct Row {
    const char* name;
    std::function<std::filesystem::path(const std::filesystem::path& folder)> arrange;
    std::string text;
    bool unreadable = false;
  };
  const std::vector<Row> rows = {
      {"no session",
       [&](const auto& folder) {
         store_->clear();
         return folder;
       },
       "UNAUTHORIZED: 请登录"},
      {"signed out",
       [&](const auto& folder) {
         std::ofstream(home_.path() / "accounts" / "logged-out") << "logged out";
         return folder;
       },
       "UNAUTHORIZED: 已退出，请重新登录"},
      {"entry is no session",
       [&](const auto& folder) {
         must(must(hub_session_entry(), "entry").write("{\"hub\":1}"), "written");
         return folder;
       },
       "AUTH_LOCAL_ERROR: 本机登录记录无法读取，请重新登录"},
      {"store unreadable", [&](const auto& folder) { return folder; },
       "AUTH_LOCAL_ERROR: 无法读取系统安全存储中的登录信息，请重试或重新打开软件", /*unreadable=*/true},
      {"renewal failed",
       [&](const auto& folder) {
         Session marked = stored();
         marked.token.clear();
         marked.refresh_token.clear();
         marked.refresh_failure = "refresh_failed";
         must(store_hub_session(*context_, marked), "marked");
         return folder;
       },
       "AUTH_RENEWAL_REQUIRED: 登录续期失败，请重新登录"},
      {"hub.json names another hub",
       [&](const auto& folder) {
         write_hub_json(R"({"platformUrl":"https://other-hub.example"})");
         return folder;
       },
       "UNAUTHORIZED: 账号已切换，请重新登录"},
      {"hub.json names an address that is no service address",
       [&](const auto& folder) {
         write_hub_json(R"({"platformUrl":"ftp://127.0.0.1"})");
         return folder;
       },
       "公网服务地址需要使用 HTTPS；HTTP 仅限局域网或本机"},
      {"another account's folder",
       [&](const auto&) {
         return must(account_profile_dir(home_.path(), hub_->address(), test::kMeiId), "mei's folder");
       },
       "UNAUTHORIZED: 账号已切换，请重新登录"},
      {"no folder (KAVREL_HOME unset)", [&](const auto&) { return std::filesystem::path(); },
       "UNAUTHORIZED: 账号已切换，请重新登录"},
      {"the hub names another user",
       [&](const auto& folder) {
         hub_->script("GET", "/api/auth/me",
                      HubReply::json(200, json{{"ok", true},
                                               {"user",
                                                {{"id", test::kMeiId},
                                                 {"username", "mei"},
                                                 {"role", "user"},
                                                 {"authorizations", json::array()}}}}));
         return folder;
       },
       "UNAUTHORIZED: 登录身份已变化"},
      {"sign-in switched off at the hub",
       [&](const auto& folder) {
         hub_->set_auth_enabled(false);
         return folder;
       },
       "AUTH_SERVICE_UNAVAILABLE: 登录服务尚未开通，请联系管理员"},
      {"hub unreachable",
       [&](const auto& folder) {
         hub_->script("GET", "/api/auth/status", HubReply::dropped());
         return folder;
       },
       "AUTH_NETWORK_ERROR: 无法连接登录服务，请检查地址和网络后重试"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    hub_->set_auth_enabled(true);
    hub_->clear_script();
    const auto folder = row.arrange(sign_in("lin"));
    const std::string before = stored_text();
    store_->set_fail_reads(row.unreadable);

    EXPECT_THAT(ensure_hub_access(*context_, folder, ""), FailsWith(Eq(row.text)));

    store_->set_fail_reads(false);
    EXPECT_EQ(stored_text(), before);
    EXPECT_FALSE(std::filesystem::exists(folder / "logs"));
    std::filesystem::remove(home_.path() / "accounts" / "logged-out");
  }
}

// A check that fails after a full check leaves the reused answer in place.
TEST_F(AccessCheckTest, FailureKeepsTheReusedAnswer) {
  const auto folder = sign_in("lin");
  ASSERT_THAT(ensure_hub_access(*context_, folder, ""), Succeeds());
  EXPECT_THAT(ensure_hub_access(*context_, home_.path() / "accounts" / "locked", ""),
              FailsWith(Eq("UNAUTHORIZED: 账号已切换，请重新登录")));
  EXPECT_THAT(ensure_hub_access(*context_, folder, ""), Succeeds());
  EXPECT_EQ(hub_->count("/api/auth/me"), 1u);
}

// A token the hub refuses is renewed once, with force, and "me" is asked
// again with the new token; the check then passes.
TEST_F(AccessCheckTest, RefusedTokenIsRenewedOnceAndAskedAgain) {
  const auto folder = sign_in("lin");
  const Session before = stored();
  hub_->revoke_token(before.token);

  EXPECT_THAT(ensure_hub_access(*context_, folder, ""), HasUserId(test::kLinId));
  const auto me = hub_->requests_to("/api/auth/me");
  ASSERT_EQ(me.size(), 2u);
  EXPECT_EQ(me[0].header("Authorization"), "Bearer " + before.token);
  EXPECT_EQ(me[1].header("Authorization"), "Bearer " + stored().token);
  EXPECT_NE(stored().token, before.token);
  EXPECT_EQ(hub_->count("/api/auth/refresh"), 1u);
}

// A second refusal after the renewal is the answer; no further renewal.
TEST_F(AccessCheckTest, SecondRefusalIsTheAnswer) {
  const auto folder = sign_in("lin");
  hub_->script("GET", "/api/auth/me", HubReply::json(401, json{{"ok", false}}), 2);
  EXPECT_THAT(ensure_hub_access(*context_, folder, ""), FailsWith(Eq("UNAUTHORIZED: 登录已过期，请重新登录")));
  EXPECT_EQ(hub_->count("/api/auth/me"), 2u);
  EXPECT_EQ(hub_->count("/api/auth/refresh"), 1u);
}

// An expired login whose renewal the hub refuses ends with the renewal text,
// and the session stays marked for every later check; nothing is logged.
TEST_F(AccessCheckTest, ExpiredLoginWithRefusedRenewal) {
  const auto folder = sign_in("lin");
  hub_->revoke_token(stored().token);
  hub_->script("POST", "/api/auth/refresh", HubReply::json(401, json{{"ok", false}}));
  EXPECT_THAT(ensure_hub_access(*context_, folder, ""), FailsWith(Eq("AUTH_RENEWAL_REQUIRED: 登录续期失败，请重新登录")));
  EXPECT_EQ(stored().refresh_failure, "refresh_failed");
  hub_->clear_requests();
  EXPECT_THAT(ensure_hub_access(*context_, folder, ""), FailsWith(Eq("AUTH_RENEWAL_REQUIRED: 登录续期失败，请重新登录")));
  EXPECT_TRUE(hub_->requests().empty());
  EXPECT_FALSE(std::filesystem::exists(folder / "logs"));
}

// A token that another process renewed while "me" was under way is taken
// up: "me" is asked again with the stored token, without a renewal here.
TEST_F(AccessCheckTest, TokenRenewedElsewhereIsTakenUp) {
  sign_in("lin");
  const Session before = stored();
  Session renewed = before;
  const auto tokens = hub_->issue_tokens("lin");
  renewed.token = tokens.token;
  renewed.refresh_token = tokens.refresh_token;
  HubReply late = HubReply::late(0ms);
  late.on_arrival = [&] { must(store_hub_session(*context_, renewed), "renewed elsewhere"); };
  hub_->script("GET", "/api/auth/me", late);

  auto answer = hub_me(*context_, before);
  ASSERT_THAT(answer, Succeeds());
  EXPECT_EQ(answer->session.token, tokens.token);
  EXPECT_EQ(answer->reply["user"]["id"], test::kLinId);
  const auto me = hub_->requests_to("/api/auth/me");
  ASSERT_EQ(me.size(), 2u);
  EXPECT_EQ(me[1].header("Authorization"), "Bearer " + tokens.token);
  EXPECT_EQ(hub_->count("/api/auth/refresh"), 0u);
}

// A new sign-in (another epoch) while "me" is under way is reported as a
// changed identity, not taken up.
TEST_F(AccessCheckTest, SignInDuringTheCheckChangesTheIdentity) {
  const auto folder = sign_in("lin");
  Session other = stored();
  other.session_epoch = "3b241101-e2bb-4255-8caf-4136c566a962";
  HubReply late = HubReply::late(0ms);
  late.on_arrival = [&] { must(store_hub_session(*context_, other), "another sign-in"); };
  hub_->script("GET", "/api/auth/me", late);
  EXPECT_THAT(ensure_hub_access(*context_, folder, ""), FailsWith(Eq("UNAUTHORIZED: 登录身份已变化")));
}

// The cloud clients' variant answers hub and token, and refuses with the
// reopen text when "accounts/hub.json" changes while the check runs.
TEST_F(AccessCheckTest, CurrentHubAccountNeedsTheSameAccountThroughout) {
  const auto folder = sign_in("lin");
  EXPECT_THAT(current_hub_account(*context_, folder),
              HoldsValue(::testing::AllOf(Field(&HubCredentials::hub, Eq(hub_->address())),
                                          Field(&HubCredentials::token, Eq(stored().token)))));

  clock_->advance(10s);
  HubReply late = HubReply::late(0ms);
  late.on_arrival = [&] { write_hub_json(R"({"platformUrl":"https://other-hub.example"})"); };
  hub_->script("GET", "/api/auth/status", late);
  EXPECT_THAT(current_hub_account(*context_, folder), FailsWith(Eq("UNAUTHORIZED: 账号已切换，请重新打开软件")));
}

// The question-answering variant needs "qa" or an admin.
TEST_F(AccessCheckTest, QaAuthorizationNeedsQaOrAdmin) {
  const auto lin = sign_in("lin");
  EXPECT_THAT(ensure_qa_authorization(*context_, lin), HoldsValue(Field(&HubCredentials::token, Eq(stored().token))));
  const auto mei = sign_in("mei");
  EXPECT_THAT(ensure_qa_authorization(*context_, mei), FailsWith(Eq("FORBIDDEN: 当前账号没有知识库问答权限")));
  hub_->add_account({"mei", "secret", test::kMeiId, "admin", {}});
  const auto admin = sign_in("mei");
  EXPECT_THAT(ensure_qa_authorization(*context_, admin), Succeeds());
}

// The references of a folder are those of its stored session.
TEST_F(AccessCheckTest, AccountRefsOfTheFolder) {
  const auto folder = sign_in("lin");
  const Session s = stored();
  EXPECT_THAT(hub_account_refs(*context_, folder),
              HoldsValue(Eq(HubAccountRefs{account_ref(s.hub, s.user.id),
                                           session_epoch_ref(s.hub, s.user.id, s.session_epoch)})));
  EXPECT_THAT(hub_account_refs(*context_, home_.path() / "accounts" / "locked"),
              FailsWith(Eq("UNAUTHORIZED: 账号已切换，请重新登录")));
}

// The update notice gets the token only for the configured hub and a sound,
// unexpired session.
TEST_F(AccessCheckTest, TokenForTheUpdateNotice) {
  sign_in("lin");
  const std::string token = stored().token;
  struct Row {
    const char* name;
    std::function<void(Session&)> change;
    std::string address;
    std::optional<std::string> expected;
  };
  const std::string hub = hub_->address();
  const std::uint64_t now = unix_now_secs(*context_);
  const std::vector<Row> rows = {
      {"the hub itself", [](Session&) {}, hub, token},
      {"the hub with a trailing slash", [](Session&) {}, hub + "/", token},
      {"another address", [](Session&) {}, "https://updates.example", std::nullopt},
      {"expiry unknown (0)", [](Session& s) { s.expires_at = 0; }, hub, token},
      {"expired", [&](Session& s) { s.expires_at = now - 1; }, hub, std::nullopt},
      {"renewal failed", [](Session& s) { s.refresh_failure = "refresh_failed"; }, hub, std::nullopt},
      {"blank token", [](Session& s) { s.token = " \t"; }, hub, std::nullopt},
      {"token with a line feed", [](Session& s) { s.token = "abc\r\nX-Evil: 1"; }, hub, std::nullopt},
      {"token too long", [](Session& s) { s.token = std::string(16385, 'a'); }, hub, std::nullopt},
  };
  const Session original = stored();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Session s = original;
    row.change(s);
    must(store_hub_session(*context_, s), "stored");
    std::optional<std::string> expected = row.expected;
    if (expected) expected = s.token;
    EXPECT_EQ(hub_session_for_platform(*context_, row.address), expected);
  }
}

}  // namespace
}  // namespace zelqa::account

// The three account-check modes run as the agent shell runs them: the built
// executable as a child, ZELQA_ACCOUNT_HOME naming the account home and
// KAVREL_HOME the profile folder, the session in a real Secret Service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "account/account_refs.h"
#include "peers/signed_in_account.h"
#include "testing/run_process.h"
#include "testing/zelqa_exe.h"

namespace zelqa::account {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using peers::HubReply;

// A keyring, a test hub, and "lin" signed in under a temporary account home.
class AccountModesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto account = peers::SignedInAccount::start();
    ASSERT_TRUE(account) << account.error().message;
    account_ = std::move(*account);
    hub_ = &account_->hub();
    home_ = account_->home();
    session_ = account_->session();
    profile_ = account_->profile();
  }

  testing::ProcessRun run(const std::string& mode, std::optional<std::string> kavrel_home,
                          std::string input = "") {
    return testing::run_process(
        {testing::zelqa_exe(), mode},
        {.stdin_text = std::move(input),
         .env = {{"ZELQA_ACCOUNT_HOME", home_.string()}, {"KAVREL_HOME", std::move(kavrel_home)}}});
  }

  std::string success_line(std::optional<std::uint64_t> request_id = std::nullopt) const {
    std::string line = "{\"accountRef\":\"" + account_ref(session_.hub, session_.user.id) +
                       "\",\"capabilities\":[\"tool-use\"],\"ok\":true,\"protocolVersion\":1,";
    if (request_id) line += "\"requestId\":" + std::to_string(*request_id) + ",";
    return line + "\"sessionEpoch\":\"" + session_epoch_ref(session_.hub, session_.user.id, session_.session_epoch) +
           "\",\"validForMs\":1000}\n";
  }

  std::unique_ptr<peers::SignedInAccount> account_;
  peers::TestHub* hub_ = nullptr;
  std::filesystem::path home_;
  records::Session session_;
  std::filesystem::path profile_;
};

const std::string kExpiredLine =
    R"({"error":{"code":"auth_session_expired","message":"登录已过期或账号已切换，请重新登录。","retryable":false,"status":401},"ok":false})"
    "\n";

// "--auth-check" answers one line: the success object and 0 for the signed-in
// profile (confirmed by the hub), else the error object and 1.
TEST_F(AccountModesTest, AuthCheckAnswersOneLine) {
  auto ok = run("--auth-check", profile_.string());
  EXPECT_EQ(ok.stdout_text, success_line());
  EXPECT_EQ(ok.exit_code, 0) << ok.stderr_text;
  EXPECT_EQ(hub_->count("/api/auth/status"), 1u);
  EXPECT_EQ(hub_->count("/api/auth/me"), 1u);

  // A trailing separator names the same folder.
  EXPECT_EQ(run("--auth-check", profile_.string() + "/").exit_code, 0);

  struct Row {
    const char* name;
    std::optional<std::string> kavrel_home;
    std::function<void()> arrange;
    std::string line;
  };
  const std::vector<Row> rows = {
      {"KAVREL_HOME unset", std::nullopt, [] {}, kExpiredLine},
      {"another folder", (home_ / "accounts" / "locked").string(), [] {}, kExpiredLine},
      {"service unavailable", profile_.string(),
       [&] { hub_->script("GET", "/api/auth/status", HubReply::json(503, json{{"ok", false}})); },
       R"({"error":{"code":"auth_service_unavailable","message":"登录服务暂时不可用，请稍后重试。","retryable":true,"status":503},"ok":false})"
       "\n"},
      {"token expired and renewal refused", profile_.string(),
       [&] {
         hub_->revoke_token(session_.token);
         hub_->script("POST", "/api/auth/refresh", HubReply::json(401, json{{"ok", false}}));
       },
       R"({"error":{"code":"auth_session_expired","message":"登录续期失败，请重新登录。","retryable":false,"status":401},"ok":false})"
       "\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.arrange();
    auto refused = run("--auth-check", row.kavrel_home);
    EXPECT_EQ(refused.stdout_text, row.line);
    EXPECT_EQ(refused.exit_code, 1) << refused.stderr_text;
  }
}

// A Secret Service that cannot be reached or is locked is a local error, never
// "signed out", and the hub is not asked.
TEST_F(AccountModesTest, AuthCheckWithAnUnreadableStoreIsALocalError) {
  const std::string local_error_line =
      R"({"error":{"code":"auth_local_error","message":"无法读取本机登录状态，请重试或重新打开软件。","retryable":false,"status":502},"ok":false})"
      "\n";
  auto unreachable = testing::run_process(
      {testing::zelqa_exe(), "--auth-check"},
      {.env = {{"ZELQA_ACCOUNT_HOME", home_.string()},
               {"KAVREL_HOME", profile_.string()},
               {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home_ / "no-bus-here").string()}}});
  EXPECT_EQ(unreachable.stdout_text, local_error_line);
  EXPECT_EQ(unreachable.exit_code, 1) << unreachable.stderr_text;

  const auto lock = account_->keyring().lock_default_collection();
  ASSERT_TRUE(lock) << lock.error().message;
  auto locked = run("--auth-check", profile_.string());
  EXPECT_EQ(locked.stdout_text, local_error_line);
  EXPECT_EQ(locked.exit_code, 1) << locked.stderr_text;
  EXPECT_EQ(hub_->count("/api/auth/status"), 0u);
}

// "--auth-serve" answers every request line in order with its requestId, and
// reuses the hub's answer within the process for less than 5 s.
TEST_F(AccountModesTest, AuthServeAnswersEachRequestInOrder) {
  // Exactly 256 bytes with the line feed: the longest line that is answered.
  std::string longest = R"({"requestId":5,"pad":")";
  longest += std::string(256 - longest.size() - 3, 'a') + "\"}\n";
  ASSERT_EQ(longest.size(), 256u);

  auto served = run("--auth-serve", profile_.string(),
                    "{\"requestId\":1}\n{\"other\":[1,2],\"requestId\":7}\n" + longest +
                        "{\"requestId\":18446744073709551615}\n {\"requestId\":0} \n");
  EXPECT_EQ(served.stdout_text, success_line(1) + success_line(7) + success_line(5) +
                                    success_line(18446744073709551615u) + success_line(0));
  EXPECT_EQ(served.exit_code, 0);
  EXPECT_EQ(hub_->count("/api/auth/me"), 1u);

  // A failing check is answered in-band, and the loop goes on.
  auto refused = run("--auth-serve", std::nullopt, "{\"requestId\":3}\n{\"requestId\":4}\n");
  EXPECT_EQ(refused.stdout_text,
            R"({"error":{"code":"auth_session_expired","message":"登录已过期或账号已切换，请重新登录。","retryable":false,"status":401},"ok":false,"requestId":3})"
            "\n"
            R"({"error":{"code":"auth_session_expired","message":"登录已过期或账号已切换，请重新登录。","retryable":false,"status":401},"ok":false,"requestId":4})"
            "\n");
  EXPECT_EQ(refused.exit_code, 0);
}

// Malformed input ends the serve loop silently with exit code 0: what came
// before is answered, the malformed line and everything after it are not.
TEST_F(AccountModesTest, AuthServeEndsOnMalformedInput) {
  std::string too_long = R"({"requestId":6,"pad":")";
  too_long += std::string(257 - too_long.size() - 3, 'a') + "\"}\n";
  ASSERT_EQ(too_long.size(), 257u);
  const std::vector<std::pair<const char*, std::string>> rows = {
      {"negative id", "{\"requestId\":-1}\n"},
      {"fractional id", "{\"requestId\":1.5}\n"},
      {"id 1.0", "{\"requestId\":1.0}\n"},
      {"id as text", "{\"requestId\":\"7\"}\n"},
      {"id beyond 64 bits", "{\"requestId\":18446744073709551616}\n"},
      {"no id", "{\"id\":7}\n"},
      {"not an object", "[7]\n"},
      {"not JSON", "requestId=7\n"},
      {"two values", "{\"requestId\":7}{\"requestId\":8}\n"},
      {"empty line", "\n"},
      {"257 bytes", too_long},
      {"unterminated", "{\"requestId\":7}"},
  };
  for (const auto& [name, malformed] : rows) {
    SCOPED_TRACE(name);
    auto served = run("--auth-serve", profile_.string(), "{\"requestId\":1}\n" + malformed + "{\"requestId\":2}\n");
    EXPECT_EQ(served.stdout_text, success_line(1));
    EXPECT_EQ(served.exit_code, 0);
  }
  auto empty = run("--auth-serve", profile_.string(), "");
  EXPECT_EQ(empty.stdout_text, "");
  EXPECT_EQ(empty.exit_code, 0);
}

// "--company-llm-session" prints hub, token and references of the checked
// account, or the error object and exit code 1.
TEST_F(AccountModesTest, CompanyLlmSessionPrintsTheSession) {
  auto ok = run("--company-llm-session", profile_.string());
  EXPECT_EQ(ok.stdout_text,
            "{\"accountRef\":\"" + account_ref(session_.hub, session_.user.id) + "\",\"hub\":\"" + session_.hub +
                "\",\"sessionEpoch\":\"" +
                session_epoch_ref(session_.hub, session_.user.id, session_.session_epoch) + "\",\"token\":\"" +
                session_.token + "\"}\n");
  EXPECT_EQ(ok.exit_code, 0) << ok.stderr_text;

  auto refused = run("--company-llm-session", (home_ / "accounts" / "locked").string());
  EXPECT_EQ(refused.stdout_text, kExpiredLine);
  EXPECT_EQ(refused.exit_code, 1);

  // Signed out on this machine.
  std::ofstream(home_ / "accounts" / "logged-out") << "logged out";
  auto signed_out = run("--company-llm-session", profile_.string());
  EXPECT_EQ(signed_out.stdout_text, kExpiredLine);
  EXPECT_EQ(signed_out.exit_code, 1);
}

}  // namespace
}  // namespace zelqa::account

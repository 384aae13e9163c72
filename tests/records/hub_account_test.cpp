#include "records/hub_account.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace zelqa::records {
namespace {

using ::testing::HasSubstr;
using zelqa::testing::FailsWith;
using zelqa::testing::HoldsValue;

constexpr std::string_view kUserText =
    R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","username":"lin","role":"researcher","authorizations":["qa"]})";

// The result holds a value (with the error text when it does not).
template <class T>
::testing::AssertionResult Ok(const base::Result<T>& r) {
  if (r) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "fails with \"" << r.error().message << "\"";
}

User sample_user() {
  return User{"0f8fad5b-d9cb-469f-a165-70867728950e", "lin", "researcher", {"qa"}};
}

// A session with only the three required keys reads with every default, and
// is written back with all eleven keys in record order and nulls for the absent.
TEST(HubAccountRecords, MinimalSessionTakesDefaultsAndWritesEveryKey) {
  const std::string text = R"({"user":)" + std::string(kUserText) +
                           R"(,"token":"t1","hub":"https://hub.example"})";
  auto session = session_from_text(text);
  ASSERT_TRUE(Ok(session));
  EXPECT_EQ(session->hub, "https://hub.example");
  EXPECT_EQ(session->token, "t1");
  EXPECT_EQ(session->user, sample_user());
  EXPECT_EQ(session->refresh_token, "");
  EXPECT_EQ(session->refresh_expires_at, std::nullopt);
  EXPECT_EQ(session->restart_nonce, std::nullopt);
  EXPECT_FALSE(session->resume_on_reopen);
  EXPECT_EQ(session->session_epoch, std::nullopt);
  EXPECT_EQ(session->refresh_at, 0u);
  EXPECT_EQ(session->expires_at, 0u);
  EXPECT_EQ(session->refresh_failure, std::nullopt);

  EXPECT_THAT(session_to_text(*session),
              HoldsValue(R"({"hub":"https://hub.example","token":"t1","user":)" + std::string(kUserText) +
                         R"(,"refresh_token":"","refresh_expires_at":null,"restart_nonce":null,)"
                         R"("resume_on_reopen":false,"session_epoch":null,"refresh_at":0,)"
                         R"("expires_at":0,"refresh_failure":null})"));
}

// A full session is written in the exact compact form (the largest 64-bit
// expiry as a plain integer) and reads back equal.
TEST(HubAccountRecords, FullSessionRoundTripsExactly) {
  Session s;
  s.hub = "http://127.0.0.1:8080";
  s.token = "tok";
  s.user = sample_user();
  s.refresh_token = "ref";
  s.refresh_expires_at = 1800000000;
  s.restart_nonce = "6f1c2d8e-8b7a-4c3d-9e2f-1a2b3c4d5e6f";
  s.resume_on_reopen = true;
  s.session_epoch = "1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b";
  s.refresh_at = kUnknownExpiry - 120;
  s.expires_at = kUnknownExpiry;
  s.refresh_failure = "refresh_failed";
  const std::string expected =
      R"({"hub":"http://127.0.0.1:8080","token":"tok","user":)" + std::string(kUserText) +
      R"(,"refresh_token":"ref","refresh_expires_at":1800000000,)"
      R"("restart_nonce":"6f1c2d8e-8b7a-4c3d-9e2f-1a2b3c4d5e6f","resume_on_reopen":true,)"
      R"("session_epoch":"1b4e28ba-2fa1-4d3b-a3f5-ef19b5a7633b","refresh_at":18446744073709551495,)"
      R"("expires_at":18446744073709551615,"refresh_failure":"refresh_failed"})";
  auto text = session_to_text(s);
  ASSERT_THAT(text, HoldsValue(expected));
  EXPECT_THAT(session_from_text(*text), HoldsValue(s));
}

// Null is absent only where the type allows it; a key of another name is
// skipped on reading and gone after the next write.
TEST(HubAccountRecords, NullsAndUnknownKeys) {
  const std::string base = R"({"hub":"h","token":"t","user":)" + std::string(kUserText);
  auto with_nulls = session_from_text(
      base + R"(,"refresh_expires_at":null,"restart_nonce":null,"session_epoch":null,"refresh_failure":null,"extra":{"a":[1,2]}})");
  ASSERT_TRUE(Ok(with_nulls));
  EXPECT_EQ(with_nulls->refresh_expires_at, std::nullopt);
  auto written = session_to_text(*with_nulls);
  ASSERT_TRUE(Ok(written));
  EXPECT_THAT(*written, ::testing::Not(HasSubstr("extra")));

  // The hub's user carries members the record does not define.
  auto user = user_from_json(nlohmann::json::parse(
      R"({"id":"x","username":"u","role":"user","authorizations":[],"invite_bound":true})"));
  ASSERT_TRUE(Ok(user));
  EXPECT_TRUE(user->authorizations.empty());
}

// Texts that must not read as a session, each for the first fault it holds.
TEST(HubAccountRecords, UnreadableSessions) {
  const std::string user(kUserText);
  const std::string head = R"({"hub":"h","token":"t","user":)" + user;
  struct Case {
    std::string name;
    std::string text;
    std::string fault;
  };
  const std::vector<Case> cases = {
      {"empty object", "{}", "hub"},
      {"missing token", R"({"hub":"h","user":)" + user + "}", "token"},
      {"missing user", R"({"hub":"h","token":"t"})", "user"},
      {"refresh_token null", head + R"(,"refresh_token":null})", "refresh_token"},
      {"resume_on_reopen null", head + R"(,"resume_on_reopen":null})", "resume_on_reopen"},
      {"refresh_at negative", head + R"(,"refresh_at":-1})", "refresh_at"},
      {"refresh_at fraction", head + R"(,"refresh_at":1.5})", "refresh_at"},
      {"refresh_at exponent", head + R"(,"refresh_at":1e3})", "refresh_at"},
      {"refresh_at as text", head + R"(,"refresh_at":"120"})", "refresh_at"},
      {"expires_at beyond 64 bits", head + R"(,"expires_at":18446744073709551616})", ""},
      {"refresh_expires_at as text", head + R"(,"refresh_expires_at":"2030-01-01T00:00:00Z"})",
       "refresh_expires_at"},
      {"hub twice", R"({"hub":"h","hub":"h2","token":"t","user":)" + user + "}", "duplicate"},
      {"trailing text", head + "} x", ""},
      {"two objects", head + "}{}", ""},
      {"hub null", R"({"hub":null,"token":"t","user":)" + user + "}", "hub"},
      {"user without authorizations",
       R"({"hub":"h","token":"t","user":{"id":"i","username":"u","role":"user"}})", "authorizations"},
      {"authorization not text",
       R"({"hub":"h","token":"t","user":{"id":"i","username":"u","role":"user","authorizations":[1]}})",
       "authorizations"},
      {"not an object", R"("session")", ""},
      {"array too short", R"(["h","t"])", ""},
      {"array too long",
       R"(["h","t",["i","u","user",[]],"r",null,null,false,null,0,0,null,"twelve"])", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(session_from_text(c.text), FailsWith(HasSubstr(c.fault)));
  }
}

// The array forms: the user with exactly its four values, the session with its
// first three and any of the rest (the others defaulted), the remembered login
// with exactly two.
TEST(HubAccountRecords, ArrayForms) {
  auto short_session = session_from_text(R"(["h","t",["i","u","admin",["qa"]],"r",1700000000])");
  ASSERT_TRUE(Ok(short_session));
  EXPECT_EQ(short_session->user, (User{"i", "u", "admin", {"qa"}}));
  EXPECT_EQ(short_session->refresh_token, "r");
  EXPECT_EQ(short_session->refresh_expires_at, 1700000000u);
  EXPECT_FALSE(short_session->resume_on_reopen);
  EXPECT_EQ(short_session->expires_at, 0u);

  auto full = session_from_text(
      R"(["h","t",{"id":"i","username":"u","role":"user","authorizations":[]},"r",null,"n",true,"e",5,6,"refresh_failed"])");
  ASSERT_TRUE(Ok(full));
  EXPECT_EQ(full->restart_nonce, "n");
  EXPECT_TRUE(full->resume_on_reopen);
  EXPECT_EQ(full->session_epoch, "e");
  EXPECT_EQ(full->refresh_at, 5u);
  EXPECT_EQ(full->expires_at, 6u);
  EXPECT_EQ(full->refresh_failure, "refresh_failed");

  EXPECT_THAT(user_from_json(nlohmann::json::parse(R"(["i","u","user"])")), FailsWith(HasSubstr("4")));
  EXPECT_THAT(user_from_json(nlohmann::json::parse(R"(["i","u","user",[],"x"])")), FailsWith(HasSubstr("4")));
  EXPECT_THAT(remembered_login_from_text(R"(["lin","pw"])"), HoldsValue(RememberedLogin{"lin", "pw"}));
  EXPECT_THAT(remembered_login_from_text(R"(["lin"])"), FailsWith(HasSubstr("2")));
}

// The remembered login is written compactly in its order and needs both keys.
TEST(HubAccountRecords, RememberedLoginForms) {
  EXPECT_THAT(remembered_login_to_text({"lin", " p w "}), HoldsValue(std::string(R"({"username":"lin","password":" p w "})")));
  EXPECT_THAT(remembered_login_from_text(R"({"password":"p","username":"u","other":1})"),
              HoldsValue(RememberedLogin{"u", "p"}));
  EXPECT_THAT(remembered_login_from_text(R"({"username":"u"})"), FailsWith(HasSubstr("password")));
  EXPECT_THAT(remembered_login_from_text(R"({"username":"u","password":null})"), FailsWith(HasSubstr("password")));
}

// The user goes to the front end with its four keys in record order.
TEST(HubAccountRecords, UserJsonKeepsRecordOrder) {
  EXPECT_EQ(user_to_json(sample_user()).dump(), kUserText);
}

// Text that is not UTF-8 is refused when writing, never replaced silently.
TEST(HubAccountRecords, WritingRefusesInvalidUtf8) {
  Session s;
  s.hub = "h";
  s.token = "t\xff";
  s.user = sample_user();
  EXPECT_THAT(session_to_text(s), FailsWith(HasSubstr("UTF-8")));
  EXPECT_THAT(remembered_login_to_text({"u\xc3", "p"}), FailsWith(HasSubstr("UTF-8")));
}

}  // namespace
}  // namespace zelqa::records

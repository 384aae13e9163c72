#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "account/account_context.h"
#include "account/hub_client.h"
#include "account/store_login.h"
#include "knowledge/qa_client.h"
#include "peers/signed_in_account.h"
#include "peers/test_hub.h"
#include "testing/matchers.h"

namespace zelqa::knowledge {
namespace {

using nlohmann::json;
using testing::FailsWith;

// The client with the account subsystem's own checks: a signed-in account
// with "qa" asks the hub with its session's token, and a new sign-in while a
// call is in flight drops the call's reply.
TEST(QaAccountKeyring, AsksWithTheSignedInAccount) {
  auto signed_in = peers::SignedInAccount::start();
  ASSERT_TRUE(signed_in) << signed_in.error().message;
  peers::SignedInAccount& lin = **signed_in;
  auto context = std::make_shared<account::AccountContext>();
  QaClientServices services;
  services.account_home = lin.profile();
  services.account = QaAccount::of(context, lin.profile());

  auto created = qa_blocking_actions(services, "create", json{{"title", "t"}});
  ASSERT_TRUE(created) << created.error().message;
  const auto sent = lin.hub().requests_to("/api/sessions");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().header("Authorization"), "Bearer " + lin.session().token);

  // Another sign-in, stored while the hub holds the call. Its sign-in is
  // confirmed by a second hub, since the first one waits for this.
  auto second = peers::TestHub::start();
  ASSERT_TRUE(second) << second.error().message;
  (*second)->add_account({"lin", "secret", "0f8fad5b-d9cb-469f-a165-70867728950e", "user", {"qa"}});
  account::AccountContext other;
  auto login = account::hub_auth_call(other, (*second)->address(), "login", std::nullopt,
                                      json{{"username", "lin"}, {"password", "secret"}});
  ASSERT_TRUE(login) << login.error().message;
  peers::HubReply reply;
  reply.builtin = true;
  reply.on_arrival = [&] { EXPECT_TRUE(account::store_login(other, (*second)->address(), *login, false)); };
  lin.hub().script("GET", "/api/sessions", reply);
  // The new sign-in names another hub, so the account check itself refuses
  // this account folder now; either way the reply is not handed out.
  EXPECT_THAT(qa_blocking_actions(services, "list", json::object()),
              FailsWith(::testing::StartsWith("UNAUTHORIZED: ")));
  EXPECT_EQ(lin.hub().requests_to("/api/sessions").size(), sent.size() + 1);
}

}  // namespace
}  // namespace zelqa::knowledge

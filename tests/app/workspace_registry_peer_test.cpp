#include "app/workspace_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "account/access_check_support.h"
#include "account/session_store.h"
#include "testing/matchers.h"

namespace zelqa::app {
namespace {

using ::testing::Eq;
using ::testing::StartsWith;
using zelqa::testing::FailsWith;
using zelqa::testing::Succeeds;

using ProjectAccount = account::test::HubAccountFixture;

// The hand-off goes on only while the account that opened the project is
// still the one signed in; another account, or nobody, stops it with the
// right text.
TEST_F(ProjectAccount, EnsureSameProjectAccount) {
  const std::filesystem::path root = sign_in("lin");
  const records::User lin = must(account::read_hub_session(), "the session reads back").user;

  EXPECT_THAT(ensure_same_project_account(*context_, root, lin), Succeeds());
  // Same id under another name is still the same account.
  records::User renamed = lin;
  renamed.username = "lin-new";
  EXPECT_THAT(ensure_same_project_account(*context_, root, renamed), Succeeds());

  records::User other = lin;
  other.id = account::test::kMeiId;
  EXPECT_THAT(ensure_same_project_account(*context_, root, other), FailsWith(Eq(std::string(kProjectAccountChanged))));

  must(account::clear_hub_session(*context_), "the session is cleared");
  EXPECT_THAT(ensure_same_project_account(*context_, root, lin), FailsWith(StartsWith("UNAUTHORIZED: ")));
}

}  // namespace
}  // namespace zelqa::app

// The revocation of the previous session's recovery at a sign-in or
// sign-out: a fresh epoch file while the plug-in's database exists, and the
// running agent told to drop earlier records.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "agent/recovery/recovery.h"
#include "base/read_file.h"
#include "recovery_fixture.h"
#include "testing/matchers.h"

namespace zelqa::agent::recovery {
namespace {

class RecoveryRevokeTest : public ::testing::Test, public testing::RecoveryFixture {
 protected:
  std::filesystem::path epoch() const { return paths_.dsh_home / kRecoveryEpochFile; }
  void create_database() { std::ofstream(paths_.dsh_home / kRecoveryDatabaseFile) << "db"; }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(paths_.dsh_home)) {
      names.push_back(entry.path().filename().string());
    }
    std::ranges::sort(names);
    return names;
  }
};

// Without the plug-in's database nothing is written and nothing is sent.
TEST_F(RecoveryRevokeTest, NothingWithoutTheDatabase) {
  EXPECT_THAT(revoke_previous_recovery(services()), zelqa::testing::Succeeds());
  EXPECT_FALSE(std::filesystem::exists(epoch()));
  EXPECT_TRUE(requests_.empty());
}

// Each revocation writes a new version-4 UUID (no temporary left behind) and,
// while the agent has an address, sends "invalidate" to it.
TEST_F(RecoveryRevokeTest, NewEpochAndInvalidate) {
  create_database();
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::vector<std::string> epochs;
  for (int i = 0; i < 2; ++i) {
    EXPECT_THAT(revoke_previous_recovery(services()), zelqa::testing::Succeeds());
    epochs.push_back(base::read_whole_file(epoch()).value_or(""));
    EXPECT_TRUE(std::regex_match(epochs.back(), uuid)) << epochs.back();
  }
  EXPECT_NE(epochs[0], epochs[1]);
  for (const auto& name : entries()) EXPECT_FALSE(name.starts_with(".zelqa-recovery-")) << name;
  ASSERT_EQ(requests_.size(), 2u);
  EXPECT_EQ(requests_[0], nlohmann::json({{"action", "invalidate"}}));
  EXPECT_EQ(request_urls_[0], testing::kAgentUrl);

  // Without an agent the epoch changes all the same; an agent's refusal is
  // no failure.
  url_.clear();
  EXPECT_THAT(revoke_previous_recovery(services()), zelqa::testing::Succeeds());
  EXPECT_NE(base::read_whole_file(epoch()).value_or(""), epochs[1]);
  EXPECT_EQ(requests_.size(), 2u);
  url_ = testing::kAgentUrl;
  answers_["invalidate"] = "rpc failed";
  EXPECT_THAT(revoke_previous_recovery(services()), zelqa::testing::Succeeds());
}

// An epoch that cannot be written is the one failure, and nothing is sent.
TEST_F(RecoveryRevokeTest, FailedEpochWrite) {
  create_database();
  std::filesystem::create_directories(epoch() / "in-the-way");
  EXPECT_THAT(revoke_previous_recovery(services()), zelqa::testing::FailsWith("未能撤销上次会话的自动恢复"));
  EXPECT_TRUE(requests_.empty());
}

}  // namespace
}  // namespace zelqa::agent::recovery

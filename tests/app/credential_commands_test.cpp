#include "app/credential_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "agent_credentials_write_limit.h"
#include "app/agent_credentials.h"
#include "command/command_test_support.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace zelqa::app {
namespace {

using ::testing::Eq;
using zelqa::testing::FailsWith;
using zelqa::testing::HoldsValue;
using namespace zelqa::command::testing;
using Json = nlohmann::json;

const std::string kBullets = "\u2022\u2022\u2022\u2022";

// The credential commands registered into a table, called as the gate calls
// them, with an agent whose status the test sets and whose restarts it counts.
class CredentialCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto state = std::make_shared<AccountSession>();
    state->paths.root = temp_.path();
    state->paths.dsh_home = temp_ / "dsh";
    std::filesystem::create_directories(state->paths.dsh_home);
    state_ = state;
    register_credential_commands(table_, state_,
                                 {.agent_state = [this] { return agent_status_; },
                                  .restart_agent =
                                      [this] {
                                        // The new key must be in place before the agent starts
                                        // again, and the caller must still be waiting.
                                        file_at_restart_.push_back(file_text());
                                        answers_at_restart_.push_back(answers_.count());
                                      }});
  }

  command::CommandAnswer call(std::string name, Json args) {
    const std::size_t before = answers_.count();
    table_.dispatch(command::CommandCall{"ui", std::move(name), std::move(args), answers_.responder()},
                    command::testing::inline_runner());
    EXPECT_EQ(answers_.count(), before + 1);
    return answers_.all().back().second;
  }

  std::string file_text() const {
    std::ifstream in(state_->paths.dsh_home / ".credentials.yaml", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  zelqa::testing::TempDir temp_;
  std::shared_ptr<const AccountSession> state_;
  command::CommandTable table_;
  command::testing::Answers answers_;
  std::string agent_status_ = "stopped";
  std::vector<std::string> file_at_restart_;
  std::vector<std::size_t> answers_at_restart_;
};

// Without a file there is no key; a stored key answers masked, blanks around
// it dropped; a blank key removes it. A stopped agent is not restarted.
TEST_F(CredentialCommandsTest, StoresAndReportsTheKey) {
  EXPECT_THAT(call("credential_get", Json::object()), HoldsValue(Json{{"hasKey", false}}));

  EXPECT_THAT(call("credential_set", {{"key", "  sk-0123456789abcdef  "}}),
              HoldsValue(Json{{"hasKey", true}, {"masked", "sk-01" + kBullets + "cdef"}}));
  EXPECT_EQ(file_text(), "version: 1\n\nrefs:\n  ROZODEZI_API_KEY: sk-0123456789abcdef\n");
  EXPECT_THAT(call("credential_get", Json::object()),
              HoldsValue(Json{{"hasKey", true}, {"masked", "sk-01" + kBullets + "cdef"}}));

  EXPECT_THAT(call("credential_set", {{"key", " "}}), HoldsValue(Json{{"hasKey", false}}));
  EXPECT_EQ(file_text(), "version: 1\n\nrefs: {}\n");
  EXPECT_TRUE(file_at_restart_.empty());
}

// Every status but "stopped" restarts the agent after the write and before
// the answer.
TEST_F(CredentialCommandsTest, RestartsARunningAgentBeforeAnswering) {
  for (const std::string status : {"starting", "preparing", "launching", "running", "error"}) {
    SCOPED_TRACE(status);
    agent_status_ = status;
    const std::string key = "sk-" + status + "-0123456789";
    file_at_restart_.clear();
    answers_at_restart_.clear();
    const std::size_t answers_before = answers_.count();
    EXPECT_THAT(call("credential_set", {{"key", key}}),
                HoldsValue(Json{{"hasKey", true}, {"masked", mask_model_key(key)}}));
    ASSERT_EQ(file_at_restart_.size(), 1u);
    EXPECT_EQ(credentials_yaml_has_ref(file_at_restart_[0]), key);
    EXPECT_EQ(answers_at_restart_[0], answers_before);
  }
}

// A key that would add lines to the file is refused before anything happens:
// the file keeps the old key and the agent is not restarted.
TEST_F(CredentialCommandsTest, RefusedKeyChangesNothing) {
  agent_status_ = "running";
  ASSERT_THAT(call("credential_set", {{"key", "sk-old-0123456789"}}), HoldsValue(::testing::_));
  file_at_restart_.clear();
  const std::string before = file_text();
  EXPECT_THAT(call("credential_set", {{"key", "sk-new\n  OTHER: injected"}}),
              FailsWith(Eq(std::string(kKeyRefusedText))));
  EXPECT_EQ(file_text(), before);
  EXPECT_TRUE(file_at_restart_.empty());
}

// A key that begins or ends with a quote is refused with its own text before
// anything happens: stored, it would read back without the quote and the
// masked key shown would not be the key stored.
TEST_F(CredentialCommandsTest, QuotedKeyIsRefused) {
  agent_status_ = "running";
  ASSERT_THAT(call("credential_set", {{"key", "sk-old-0123456789"}}), HoldsValue(::testing::_));
  file_at_restart_.clear();
  const std::string before = file_text();
  for (const std::string key : {"'sk-new-0123456789", "sk-new-0123456789\"", "  \"sk-new-0123456789\"  "}) {
    SCOPED_TRACE(key);
    EXPECT_THAT(call("credential_set", {{"key", key}}), FailsWith(Eq(std::string(kKeyQuotedText))));
    EXPECT_EQ(file_text(), before);
  }
  EXPECT_TRUE(file_at_restart_.empty());
}

// A write that fails is not reported: the answer describes the file as it
// stayed, so the old key's state comes back.
TEST_F(CredentialCommandsTest, FailedWriteAnswersTheOldState) {
  ASSERT_THAT(call("credential_set", {{"key", "sk-old-0123456789"}}), HoldsValue(::testing::_));
  command::CommandAnswer answer;
  {
    zelqa::testing::FileSizeLimit limit(8);
    answer = call("credential_set", {{"key", "sk-new-abcdefghijk"}});
  }
  EXPECT_THAT(answer,
              HoldsValue(Json{{"hasKey", true}, {"masked", mask_model_key("sk-old-0123456789")}}));
}

// The entry form refuses a missing or non-string key before the body runs.
TEST_F(CredentialCommandsTest, ArgumentMustBeAString) {
  EXPECT_THAT(call("credential_set", Json::object()),
              FailsWith(::testing::HasSubstr("missing required key key")));
  EXPECT_THAT(call("credential_set", {{"key", 5}}),
              FailsWith(::testing::HasSubstr("invalid args `key`")));
  EXPECT_EQ(file_text(), "");
}

}  // namespace
}  // namespace zelqa::app

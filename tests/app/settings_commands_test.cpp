#include "app/settings_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent_credentials_write_limit.h"
#include "app/local_path.h"
#include "app/tool_connections.h"
#include "command/command_test_support.h"
#include "os/memory_credential_store.h"
#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace zelqa::app {
namespace {

using ::testing::ElementsAre;
using ::testing::Eq;
using zelqa::testing::FailsWith;
using zelqa::testing::HoldsValue;
using namespace zelqa::command::testing;
using Json = nlohmann::json;

const std::string kBullets = "\u2022\u2022\u2022\u2022";

// The in-memory store, refusing writes and removes of the entries whose user
// name begins with a given text (every entry for the empty text), as a store
// that is locked or full refuses them.
class RefusingCredentialStore : public os::CredentialStore {
 public:
  static constexpr std::string_view kRefusal = "The credential store refused the entry.";

  void refuse(std::optional<std::string> user_prefix) { refused_ = std::move(user_prefix); }

  base::Result<std::optional<std::string>> read(std::string_view service,
                                                std::string_view user) override {
    return inner_.read(service, user);
  }
  base::Result<void> write(std::string_view service, std::string_view user,
                           std::string_view secret) override {
    if (refused(user)) return base::fail(std::string(kRefusal));
    return inner_.write(service, user, secret);
  }
  base::Result<void> remove(std::string_view service, std::string_view user) override {
    if (refused(user)) return base::fail(std::string(kRefusal));
    return inner_.remove(service, user);
  }

 private:
  bool refused(std::string_view user) const { return refused_ && user.starts_with(*refused_); }

  os::MemoryCredentialStore inner_;
  std::optional<std::string> refused_;
};

// The settings commands registered into a table over a real settings file
// (secrets in an in-memory credential store), called as the gate calls them;
// the agent's side records what it was asked to do, in order.
class SettingsCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(temp_ / "root");
    std::filesystem::create_directories(temp_ / "workspace");
    store_ = std::make_shared<SettingsStore>(temp_ / "root", temp_ / "workspace", credentials_);
    state_ = std::make_shared<AccountSession>();
    state_->paths.root = temp_ / "root";
    state_->set_settings(store_->settings_load());
    register_settings_commands(
        table_, state_, store_,
        {.agent_settings_changed =
             [this](const std::optional<std::string>& language, const std::optional<std::string>& theme) {
               std::string call;
               if (language) call += "language " + *language;
               if (language && theme) call += ", ";
               if (theme) call += "theme " + *theme;
               agent_calls_.push_back(call);
             },
         .reload_agent_view =
             [this](const std::optional<std::string>& theme) {
               agent_calls_.push_back(theme ? "reload, theme " + *theme : "reload");
             }});
  }

  command::CommandAnswer call(std::string name, Json args) {
    const std::size_t before = answers_.count();
    table_.dispatch(command::CommandCall{"ui", std::move(name), std::move(args), answers_.responder()},
                    command::testing::inline_runner());
    EXPECT_EQ(answers_.count(), before + 1);
    return answers_.all().back().second;
  }

  command::CommandAnswer set(Json patch) { return call("settings_set", {{"patch", std::move(patch)}}); }

  bool file_exists() const { return std::filesystem::exists(temp_ / "root" / "settings.json"); }
  nlohmann::ordered_json file_json() const {
    std::ifstream in(temp_ / "root" / "settings.json", std::ios::binary);
    return nlohmann::ordered_json::parse(
        std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  }
  records::Settings current() const { return state_->settings(); }
  // The record as the answers carry it: its members in record order, so
  // comparing with an answer also pins the order.
  static nlohmann::ordered_json as_json(const records::Settings& settings) {
    return records::settings_to_json(settings);
  }

  zelqa::testing::TempDir temp_;
  RefusingCredentialStore credentials_;
  std::shared_ptr<SettingsStore> store_;
  std::shared_ptr<AccountSession> state_;
  command::CommandTable table_;
  command::testing::Answers answers_;
  std::vector<std::string> agent_calls_;
};

// The checks run before anything changes, in the order workspace,
// remoteDshUrl, mcpServers; a refused patch changes and writes nothing, also
// the keys it holds that are good.
TEST_F(SettingsCommandsTest, ChecksRefuseTheWholePatch) {
  const std::string missing = (temp_ / "nowhere").string();
  const std::string not_absolute(kPathNotAbsoluteText);
  const std::string not_accessible(kPathNotAccessibleText);
  const std::string remote(kRemoteDshUnavailableText);
  const std::string bad_list(kToolListInvalidText);
  struct Case {
    std::string label;
    Json patch;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"empty workspace", {{"workspace", ""}, {"onboarded", true}}, not_absolute},
      {"relative workspace", {{"workspace", "projects/a"}}, not_absolute},
      {"workspace with blank before it",
       {{"workspace", " " + (temp_ / "workspace").string()}},
       not_absolute},
      {"missing workspace", {{"workspace", missing}}, not_accessible},
      {"workspace before tools",
       {{"workspace", ""}, {"mcpServers", 5}, {"remoteDshUrl", "x"}},
       not_absolute},
      {"remote address", {{"remoteDshUrl", "http://127.0.0.1:1"}}, remote},
      {"remote before tools", {{"remoteDshUrl", "x"}, {"mcpServers", "bad"}}, remote},
      {"tools not a list", {{"mcpServers", "bad"}}, bad_list},
      {"tools null", {{"mcpServers", nullptr}}, bad_list},
      {"entry without name", {{"mcpServers", {{{"command", "npx"}}}}}, bad_list},
      {"env value a number",
       {{"mcpServers", {{{"name", "a"}, {"command", "npx"}, {"env", {{"X", 1}}}}}}},
       bad_list},
      {"reserved tool name",
       {{"mcpServers", {{{"name", "zelqa"}, {"command", "npx"}}}}},
       std::string(kToolNameRuleText)},
      {"blank command",
       {{"mcpServers", {{{"name", "t"}, {"command", " "}}}}},
       std::string(kToolTransportRuleText)},
      {"address with password",
       {{"mcpServers",
         {{{"name", "t"}, {"transport", "streamable-http"}, {"url", "http://u:p@localhost/"}}}}},
       std::string(kToolAddressRuleText)},
  };
  const nlohmann::ordered_json before = as_json(current());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_THAT(set(c.patch), FailsWith(Eq(c.error)));
    EXPECT_EQ(as_json(current()), before);
    EXPECT_FALSE(file_exists());
  }
  EXPECT_TRUE(agent_calls_.empty());
}

// Each key is taken on its own: strings exactly or trimmed as the key wants,
// "ragflowMode" only as "local" or "server", keys of another type or unknown
// keys skipped; the file gets the same record as the answer, with the secrets
// kept out of the file and masked in the answer.
TEST_F(SettingsCommandsTest, AppliesEachKeyByItsRule) {
  const std::string workspace = (temp_ / "workspace").string();
  const Json patch = {
      {"useChinaMirror", false},
      {"workspace", workspace},
      {"onboarded", "yes"},  // wrong type: skipped
      {"theme", 7},          // wrong type: skipped
      {"mode", " offline "},
      {"offlineBaseUrl", " http://127.0.0.1:8000 "},
      {"offlineModel", " m1 "},
      {"offlineApiKey", " sk-offline-0123456789abcdef "},
      {"remoteDshUrl", ""},
      {"platformUrl", "\u3000https://platform.example.org \n"},
      {"currentProjectId", "  proj-1  "},
      {"ragflowUrl", " http://127.0.0.1:9380/ "},
      {"ragflowMode", "Server"},
      {"imageBaseUrl", " https://img.example.org "},
      {"imageApiKey", " img-key-0123456789abcdefghij "},
      {"imageModel", " draw-2 "},
      {"mcpServers",
       {{{"name", "files"},
         {"command", "npx"},
         {"args", {"-y", "srv"}},
         {"env", {{"B", "2"}, {"A", "1"}}}},
        {"remote", "streamable-http", "", Json::array(), "http://localhost:3000/mcp"}}},
      {"demosSeeded", true},
      {"unknownKey", "ignored"},
  };
  const auto answer = set(patch);
  ASSERT_THAT(answer, HoldsValue(::testing::_));

  records::Settings expected = settings_defaults(temp_ / "workspace");
  expected.use_china_mirror = false;
  expected.workspace = workspace;
  expected.mode = " offline ";
  expected.offline_base_url = " http://127.0.0.1:8000 ";
  expected.offline_model = " m1 ";
  expected.offline_api_key = " sk-offline-0123456789abcdef ";
  expected.platform_url = "https://platform.example.org";
  expected.current_project_id = "proj-1";
  expected.ragflow_url = "http://127.0.0.1:9380/";
  expected.image_base_url = "https://img.example.org";
  expected.image_api_key = "img-key-0123456789abcdefghij";
  expected.image_model = "draw-2";
  records::McpServer files{
      .name = "files", .command = "npx", .args = {"-y", "srv"}, .env = {{"A", "1"}, {"B", "2"}}};
  records::McpServer remote{
      .name = "remote", .transport = "streamable-http", .url = "http://localhost:3000/mcp"};
  expected.mcp_servers = {files, remote};
  expected.demos_seeded = true;
  EXPECT_EQ(current(), expected);
  EXPECT_EQ(*answer, as_json(settings_for_page(expected)));
  EXPECT_EQ((*answer)["imageApiKey"], "img-k" + kBullets + "ghij");

  nlohmann::ordered_json on_disk = as_json(expected);
  on_disk["offlineApiKey"] = "";
  on_disk["imageApiKey"] = "";
  EXPECT_EQ(file_json(), on_disk);

  // The page sends the masked key back with another change: the key stays.
  ASSERT_THAT(set({{"imageApiKey", (*answer)["imageApiKey"]},
                   {"ragflowMode", "server"},
                   {"mcpServers", Json::array()}}),
              HoldsValue(::testing::_));
  EXPECT_EQ(current().image_api_key, "img-key-0123456789abcdefghij");
  EXPECT_EQ(current().ragflow_mode, "server");
  EXPECT_TRUE(current().mcp_servers.empty());
  EXPECT_TRUE(agent_calls_.empty());
}

// A patch that is not an object changes nothing but is saved and answered;
// so is an object of unknown keys and ignored values.
TEST_F(SettingsCommandsTest, NonObjectPatchSavesUnchanged) {
  const records::Settings before = current();
  for (const Json& patch : {Json(nullptr), Json::array({1, 2}), Json("text"),
                            Json{{"remoteDshUrl", 1}, {"ragflowMode", "remote"}, {"x", 1}}}) {
    SCOPED_TRACE(patch.dump());
    std::filesystem::remove(temp_ / "root" / "settings.json");
    EXPECT_THAT(set(patch), HoldsValue(as_json(settings_for_page(before))));
    EXPECT_EQ(current(), before);
    ASSERT_TRUE(file_exists());
  }
  EXPECT_TRUE(agent_calls_.empty());
}

// The agent's settings are touched only when the language or the theme really
// changed, with one call holding both changes, then one reload of the agent's view.
TEST_F(SettingsCommandsTest, AgentSettingsFollowRealChangesOnly) {
  struct Case {
    std::string label;
    Json patch;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"same language", {{"language", "system"}}, {}},
      {"same theme", {{"theme", "system"}}, {}},
      {"language changed", {{"language", "en"}}, {"language en", "reload"}},
      {"theme changed", {{"theme", "dark"}}, {"theme dark", "reload, theme dark"}},
      {"both changed, theme listed first",
       {{"theme", "light"}, {"language", "zh"}},
       {"language zh, theme light", "reload, theme light"}},
      {"differs only in case", {{"theme", "Light"}}, {"theme Light", "reload, theme Light"}},
      {"blank is a change too, untrimmed", {{"language", " zh"}}, {"language  zh", "reload"}},
      {"other keys only", {{"onboarded", true}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    agent_calls_.clear();
    ASSERT_THAT(set(c.patch), HoldsValue(::testing::_));
    EXPECT_EQ(agent_calls_, c.calls);
  }
}

// settings_get answers the record as held, secrets masked.
TEST_F(SettingsCommandsTest, GetAnswersTheMaskedRecord) {
  state_->update_settings([&](auto& settings) {
    settings.offline_api_key = "sk-offline-0123456789abcdef";
    settings.current_project_id = "p-9";
  });
  const auto answer = call("settings_get", Json::object());
  ASSERT_THAT(answer, HoldsValue(::testing::_));
  EXPECT_EQ((*answer)["offlineApiKey"], "sk-of" + kBullets + "cdef");
  EXPECT_EQ((*answer)["currentProjectId"], "p-9");
  EXPECT_EQ(answer->size(), 19u);
}

// A file that cannot be written is not reported: the answer and memory hold
// the new values, and the old file stays whole.
TEST_F(SettingsCommandsTest, FailedWriteKeepsNewValuesInMemory) {
  ASSERT_THAT(set({{"currentProjectId", "old"}}), HoldsValue(::testing::_));
  const nlohmann::ordered_json old_file = file_json();
  command::CommandAnswer answer;
  {
    zelqa::testing::FileSizeLimit limit(8);
    answer = set({{"currentProjectId", "new"}});
  }
  ASSERT_THAT(answer, HoldsValue(::testing::_));
  EXPECT_EQ((*answer)["currentProjectId"], "new");
  EXPECT_EQ(current().current_project_id, "new");
  EXPECT_EQ(file_json(), old_file);
}

// A new service key (or its removal) that the credential store refuses is
// answered with the store's error, and the whole patch changes nothing: the
// old keys stay in memory, in the store and in the file, and the agent hears
// of nothing; once the store takes the keys, the same patch is saved.
TEST_F(SettingsCommandsTest, RefusedKeyKeepsTheOldOne) {
  const std::string old_offline = "sk-old-offline-0123456789ab";
  const std::string old_image = "img-old-0123456789abcdefghij";
  const std::string new_offline = "sk-new-offline-0123456789ab";
  const std::string new_image = "img-new-0123456789abcdefghij";
  const std::string offline_user = store_->credential_user(records::kOfflineApiKeyKey);
  const std::string image_user = store_->credential_user(records::kImageApiKeyKey);
  struct Case {
    std::string label;
    Json patch;
    std::string refused;  // the beginning of the refused entries' user names
  };
  const std::vector<Case> cases = {
      {"new offline key", {{"offlineApiKey", new_offline}, {"theme", "dark"}}, "offlineApiKey@"},
      {"new image key, blanks around it",
       {{"imageApiKey", " " + new_image + " "}, {"currentProjectId", "p-2"}},
       "imageApiKey@"},
      {"both new, the second refused",
       {{"offlineApiKey", new_offline}, {"imageApiKey", new_image}, {"language", "en"}},
       "imageApiKey@"},
      {"both new, every entry refused",
       {{"offlineApiKey", new_offline}, {"imageApiKey", new_image}},
       ""},
      {"image key removed", {{"imageApiKey", ""}}, "imageApiKey@"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    credentials_.refuse(std::nullopt);
    ASSERT_THAT(set({{"offlineApiKey", old_offline}, {"imageApiKey", old_image}, {"theme", "system"},
                     {"language", "system"}, {"currentProjectId", ""}}),
                HoldsValue(::testing::_));
    const records::Settings before = current();
    const std::string file_before = zelqa::testing::read_text(temp_ / "root" / "settings.json");
    agent_calls_.clear();

    credentials_.refuse(c.refused);
    EXPECT_THAT(set(c.patch), FailsWith(Eq(std::string(RefusingCredentialStore::kRefusal))));
    EXPECT_EQ(current(), before);
    EXPECT_EQ(zelqa::testing::read_text(temp_ / "root" / "settings.json"), file_before);
    EXPECT_THAT(credentials_.read(kSettingsCredentialService, offline_user),
                HoldsValue(std::optional<std::string>(old_offline)));
    EXPECT_THAT(credentials_.read(kSettingsCredentialService, image_user),
                HoldsValue(std::optional<std::string>(old_image)));
    EXPECT_TRUE(agent_calls_.empty());

    credentials_.refuse(std::nullopt);
    ASSERT_THAT(set(c.patch), HoldsValue(::testing::_));
    EXPECT_NE(current(), before);
  }
}

// The entry form refuses a call without `patch` before the body runs.
TEST_F(SettingsCommandsTest, PatchArgumentIsRequired) {
  EXPECT_THAT(call("settings_set", Json::object()),
              FailsWith(::testing::HasSubstr("missing required key patch")));
  EXPECT_FALSE(file_exists());
}

}  // namespace
}  // namespace zelqa::app

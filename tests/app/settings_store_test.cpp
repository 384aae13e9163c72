#include "app/settings_store.h"

#include <fstream>
#include <functional>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json_strict.h"
#include "os/memory_credential_store.h"
#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/temp_dir.h"

namespace zelqa::app {
namespace {

using zelqa::testing::read_text;
using zelqa::testing::write_text;

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using zelqa::testing::FailsWith;
using zelqa::testing::Succeeds;
using ::testing::Not;

// Files in the account root whose names begin with "settings.json.unreadable-".
std::vector<fs::path> kept_aside(const fs::path& root) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(root))
    if (entry.path().filename().string().starts_with("settings.json.unreadable-")) found.push_back(entry.path());
  return found;
}

class SettingsStoreTest : public ::testing::Test {
 protected:
  SettingsStoreTest() {
    fs::create_directories(workspace_);
  }
  SettingsStore make_store() { return SettingsStore(root_, workspace_, credentials_); }
  fs::path file() const { return root_ / "settings.json"; }

  testing::TempDir home_;
  fs::path root_ = home_ / "accounts" / "locked";
  fs::path workspace_ = root_ / "workspace";
  os::MemoryCredentialStore credentials_;
};

// Without a file every key has its default, `workspace` is the account's folder, and nothing is created.
TEST_F(SettingsStoreTest, MissingFileGivesDefaultsAndCreatesNothing) {
  auto store = make_store();
  const records::Settings s = store.settings_load();
  EXPECT_EQ(s, settings_defaults(workspace_));
  EXPECT_EQ(s.workspace, workspace_.string());
  EXPECT_TRUE(s.use_china_mirror);
  EXPECT_EQ(s.theme, "system");
  EXPECT_EQ(s.language, "system");
  EXPECT_EQ(s.mode, "online");
  EXPECT_EQ(s.ragflow_url, "http://127.0.0.1:9380");
  EXPECT_EQ(s.ragflow_mode, "local");
  EXPECT_FALSE(s.onboarded);
  EXPECT_FALSE(s.demos_seeded);
  EXPECT_TRUE(s.mcp_servers.empty());
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(credentials_.size(), 0u);
}

// Files that are not one JSON object give all defaults, are left untouched by the load, and are kept beside
// with their bytes before the first save replaces them.
TEST_F(SettingsStoreTest, UnusableFileGivesDefaultsAndIsKeptBeforeTheNextSave) {
  const std::string rows[] = {
      "[]",
      "null",
      "\"a string\"",
      "this is not json",
      "{\"theme\":\"dark\"} trailing",
      "{\"theme\":\"dark\",\"theme\":\"light\"}",
      "{\"theme\":\"d\xff\"}",
      "\xEF\xBB\xBF{\"theme\":\"dark\"}",
      "",
  };
  for (const std::string& text : rows) {
    SCOPED_TRACE(text);
    fs::remove_all(root_);
    fs::create_directories(workspace_);
    write_text(file(), text);
    auto store = make_store();
    records::Settings s = store.settings_load();
    EXPECT_EQ(s, settings_defaults(workspace_));
    EXPECT_EQ(read_text(file()), text);
    EXPECT_TRUE(kept_aside(root_).empty());

    s.theme = "dark";
    EXPECT_THAT(store.settings_save(s), Succeeds());
    const auto aside = kept_aside(root_);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_text(aside[0]), text);
    EXPECT_EQ(make_store().settings_load().theme, "dark");
    // Only the first save after the load keeps a copy.
    EXPECT_THAT(store.settings_save(s), Succeeds());
    EXPECT_EQ(kept_aside(root_).size(), 1u);
  }
}

// Each key is taken only with its own JSON type; others keep the default, and the file is kept before a save.
TEST_F(SettingsStoreTest, KeysAreTakenOnlyWithTheirType) {
  write_text(file(), R"({
    "useChinaMirror": "false",
    "onboarded": 1,
    "workspace": "",
    "theme": "",
    "language": null,
    "ragflowMode": "cluster",
    "remoteDshUrl": "http://elsewhere",
    "currentProjectId": "  p-1  ",
    "demosSeeded": true,
    "mcpServers": [{"name": "ok"}, {"command": "no-name"}]
  })");
  auto store = make_store();
  records::Settings s = store.settings_load();
  EXPECT_TRUE(s.use_china_mirror);
  EXPECT_FALSE(s.onboarded);
  EXPECT_EQ(s.workspace, workspace_.string());
  EXPECT_EQ(s.theme, "");
  EXPECT_EQ(s.language, "system");
  EXPECT_EQ(s.ragflow_mode, "cluster");
  EXPECT_EQ(s.remote_dsh_url, "http://elsewhere");
  EXPECT_EQ(s.current_project_id, "  p-1  ");
  EXPECT_TRUE(s.demos_seeded);
  EXPECT_TRUE(s.mcp_servers.empty());

  const std::string before = read_text(file());
  EXPECT_THAT(store.settings_save(s), Succeeds());
  const auto aside = kept_aside(root_);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_text(aside[0]), before);
}

// A key given twice spoils only what holds it: a repeated setting keeps its
// default, a repeat anywhere in the tool list (the list itself, one entry,
// its `env`) empties the list, and a repeated key the settings do not know
// changes nothing; every other key still loads, and a file that lost a value
// is kept beside before the next save.
TEST_F(SettingsStoreTest, RepeatedKeysSpoilOnlyWhatHoldsThem) {
  struct Row {
    std::string what;
    std::string text;
    std::function<void(records::Settings&)> loads;  // applied over the defaults
    bool spoiled;
  };
  const auto one_tool = [](records::Settings& s) {
    records::McpServer server;
    server.name = "a";
    s.mcp_servers = {server};
  };
  const std::vector<Row> rows = {
      {"repeated setting", R"({"theme":"dark","language":"en","theme":"light","onboarded":true})",
       [](records::Settings& s) {
         s.language = "en";
         s.onboarded = true;
       },
       true},
      {"repeated boolean", R"({"useChinaMirror":false,"useChinaMirror":false,"mode":"offline"})",
       [](records::Settings& s) { s.mode = "offline"; }, true},
      {"repeated workspace", R"({"workspace":"/data/a","workspace":"/data/b","theme":"dark"})",
       [](records::Settings& s) { s.theme = "dark"; }, true},
      {"repeated tool list", R"({"mcpServers":[{"name":"a"}],"mode":"offline","mcpServers":[{"name":"b"}]})",
       [](records::Settings& s) { s.mode = "offline"; }, true},
      {"repeated key in one tool", R"({"theme":"dark","mcpServers":[{"name":"a"},{"name":"b","command":"x","command":"y"}]})",
       [](records::Settings& s) { s.theme = "dark"; }, true},
      {"repeated name in one tool", R"({"mcpServers":[{"name":"a","name":"b"}],"demosSeeded":true})",
       [](records::Settings& s) { s.demos_seeded = true; }, true},
      {"repeated key in a tool's env",
       R"({"mcpServers":[{"name":"a","env":{"PATH":"/bin","PATH":"/usr/bin"}}],"language":"en"})",
       [](records::Settings& s) { s.language = "en"; }, true},
      {"repeated unknown key in one tool", R"({"mcpServers":[{"name":"a","note":1,"note":2}],"onboarded":true})",
       [](records::Settings& s) { s.onboarded = true; }, true},
      {"repeat inside a tool's unknown key", R"({"mcpServers":[{"name":"a","note":{"k":1,"k":2}}]})", one_tool,
       false},
      {"repeated unknown setting", R"({"extra":{"k":1,"k":2},"extra":3,"theme":"dark","mcpServers":[{"name":"a"}]})",
       [&](records::Settings& s) {
         s.theme = "dark";
         one_tool(s);
       },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(root_);
    fs::create_directories(workspace_);
    write_text(file(), row.text);
    auto store = make_store();
    records::Settings s = store.settings_load();
    records::Settings expected = settings_defaults(workspace_);
    row.loads(expected);
    EXPECT_EQ(s, expected);
    EXPECT_EQ(read_text(file()), row.text);

    EXPECT_THAT(store.settings_save(s), Succeeds());
    const auto aside = kept_aside(root_);
    if (row.spoiled) {
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_EQ(read_text(aside[0]), row.text);
    } else {
      EXPECT_TRUE(aside.empty());
    }
    EXPECT_EQ(make_store().settings_load(), s);
  }
}

// A repeated legacy `platformToken` is still the legacy key: the load rewrites
// the file at once without it, keeping the other keys.
TEST_F(SettingsStoreTest, RepeatedLegacyTokenStillRewritesTheFile) {
  write_text(file(), R"({"platformToken":"a","theme":"dark","platformToken":null})");
  auto store = make_store();
  EXPECT_EQ(store.settings_load().theme, "dark");
  const std::string text = read_text(file());
  EXPECT_THAT(text, Not(HasSubstr("platformToken")));
  EXPECT_THAT(text, HasSubstr("\"theme\": \"dark\""));
}

// A well-typed file loads every key, and a file without wrong types is replaced without a copy.
TEST_F(SettingsStoreTest, WellTypedFileLoadsAndIsReplacedWithoutCopy) {
  write_text(file(), R"({"useChinaMirror":false,"workspace":"/data/p","onboarded":true,"theme":"dark",
    "language":"en","mode":"offline","offlineBaseUrl":"http://127.0.0.1:1","offlineModel":"m",
    "platformUrl":"https://p","ragflowUrl":"http://r","ragflowMode":"server","imageBaseUrl":"http://i",
    "imageModel":"im","mcpServers":[{"name":"a","transport":"streamable-http","url":"http://x"}],
    "demosSeeded":true,"unknown":{"x":1}})");
  auto store = make_store();
  records::Settings s = store.settings_load();
  EXPECT_FALSE(s.use_china_mirror);
  EXPECT_EQ(s.workspace, "/data/p");
  EXPECT_TRUE(s.onboarded);
  EXPECT_EQ(s.mode, "offline");
  EXPECT_EQ(s.ragflow_mode, "server");
  ASSERT_EQ(s.mcp_servers.size(), 1u);
  EXPECT_EQ(s.mcp_servers[0].url, "http://x");
  EXPECT_THAT(store.settings_save(s), Succeeds());
  EXPECT_TRUE(kept_aside(root_).empty());
  EXPECT_EQ(make_store().settings_load(), s);
  EXPECT_THAT(read_text(file()), Not(HasSubstr("unknown")));
}

// The legacy `platformToken` (even null) makes the load rewrite the file at once with the nineteen keys only.
TEST_F(SettingsStoreTest, LegacyTokenRewritesFileWithNineteenKeys) {
  write_text(file(), R"({"platformToken":null,"somethingElse":true,"theme":"dark"})");
  auto store = make_store();
  const records::Settings s = store.settings_load();
  EXPECT_EQ(s.theme, "dark");
  const auto written = base::parse_json_strict(read_text(file()));
  ASSERT_TRUE(written.has_value()) << written.error().message;
  std::set<std::string> keys;
  for (const auto& [key, value] : written->items()) keys.insert(key);
  EXPECT_EQ(keys.size(), 19u);
  EXPECT_FALSE(keys.contains("platformToken"));
  EXPECT_FALSE(keys.contains("somethingElse"));
  EXPECT_EQ((*written)["theme"], "dark");
  EXPECT_TRUE(kept_aside(root_).empty());
}

// A saved file reads back to the same record, in the indented layout without a final newline.
TEST_F(SettingsStoreTest, SaveReadsBackInIndentedLayout) {
  auto store = make_store();
  records::Settings s = store.settings_load();
  s.theme = "dark";
  s.current_project_id = "项目";
  records::McpServer server;
  server.name = "tools";
  server.env = {{"B", "2"}, {"A", "1"}};
  server.enabled = false;
  s.mcp_servers.push_back(server);
  EXPECT_THAT(store.settings_save(s), Succeeds());
  const std::string text = read_text(file());
  EXPECT_TRUE(text.starts_with("{\n  \"useChinaMirror\": true,\n"));
  EXPECT_TRUE(text.ends_with("\n}"));
  EXPECT_EQ(text, records::settings_to_text(s, records::JsonLayout::Indented));
  EXPECT_EQ(make_store().settings_load(), s);
}

// A failed write (the root folder is gone) is dropped without harm.
TEST_F(SettingsStoreTest, FailedWriteIsDropped) {
  auto store = make_store();
  records::Settings s = store.settings_load();
  fs::remove_all(root_);
  s.theme = "dark";
  EXPECT_THAT(store.settings_save(s), Succeeds());
  EXPECT_FALSE(fs::exists(file()));
}

// The two service keys go to the credential store, the file keeps "" for them, and a load brings them back.
TEST_F(SettingsStoreTest, SecretsLiveInTheCredentialStore) {
  auto store = make_store();
  records::Settings s = store.settings_load();
  s.offline_api_key = "sk-offline-0123456789abcdefXYZ";
  s.image_api_key = "img-key";
  EXPECT_THAT(store.settings_save(s), Succeeds());
  const std::string text = read_text(file());
  EXPECT_THAT(text, HasSubstr("\"offlineApiKey\": \"\""));
  EXPECT_THAT(text, HasSubstr("\"imageApiKey\": \"\""));
  EXPECT_THAT(text, Not(HasSubstr("sk-offline")));
  EXPECT_TRUE(credentials_.contains(kSettingsCredentialService, store.credential_user("offlineApiKey")));
  EXPECT_EQ(make_store().settings_load(), s);

  // Clearing a key removes its entry.
  s.image_api_key.clear();
  EXPECT_THAT(store.settings_save(s), Succeeds());
  EXPECT_FALSE(credentials_.contains(kSettingsCredentialService, store.credential_user("imageApiKey")));
  EXPECT_EQ(make_store().settings_load().image_api_key, "");
}

// Each account root has entries of its own.
TEST_F(SettingsStoreTest, AccountsKeepSeparateSecrets) {
  const fs::path other_root = home_ / "accounts" / "profiles" / "alice";
  fs::create_directories(other_root / "workspace");
  SettingsStore locked = make_store();
  SettingsStore alice(other_root, other_root / "workspace", credentials_);
  EXPECT_NE(locked.credential_user("offlineApiKey"), alice.credential_user("offlineApiKey"));
  // The same folder spelled with a trailing separator names the same entries.
  SettingsStore alice_again(fs::path(other_root.string() + "/"), other_root / "workspace", credentials_);
  EXPECT_EQ(alice.credential_user("offlineApiKey"), alice_again.credential_user("offlineApiKey"));

  records::Settings s = alice.settings_load();
  s.offline_api_key = "alice-secret-key";
  EXPECT_THAT(alice.settings_save(s), Succeeds());
  EXPECT_EQ(locked.settings_load().offline_api_key, "");
  EXPECT_EQ(alice_again.settings_load().offline_api_key, "alice-secret-key");
}

// An older file's keys in the clear are moved into the store and the file is rewritten without them.
TEST_F(SettingsStoreTest, LegacyClearKeysAreMoved) {
  write_text(file(), R"({"offlineApiKey":"legacy-offline","imageApiKey":"legacy-image","theme":"dark"})");
  auto store = make_store();
  const records::Settings s = store.settings_load();
  EXPECT_EQ(s.offline_api_key, "legacy-offline");
  EXPECT_EQ(s.image_api_key, "legacy-image");
  const std::string text = read_text(file());
  EXPECT_THAT(text, Not(HasSubstr("legacy-")));
  EXPECT_THAT(text, HasSubstr("\"theme\": \"dark\""));
  EXPECT_EQ(credentials_.read(kSettingsCredentialService, store.credential_user("imageApiKey")).value(),
            std::optional<std::string>("legacy-image"));
  EXPECT_EQ(make_store().settings_load(), s);
}

// While the store cannot take a legacy key, the file keeps it (nothing is lost); once it can, the key moves.
TEST_F(SettingsStoreTest, LegacyKeyStaysInFileUntilTheStoreTakesIt) {
  write_text(file(), R"({"offlineApiKey":"legacy-offline"})");
  credentials_.set_unreachable(true);
  auto store = make_store();
  records::Settings s = store.settings_load();
  EXPECT_EQ(s.offline_api_key, "legacy-offline");
  s.theme = "dark";
  EXPECT_THAT(store.settings_save(s), Succeeds());
  EXPECT_THAT(read_text(file()), HasSubstr("\"offlineApiKey\": \"legacy-offline\""));

  // A key the user types while the store is down is refused, and never written in the clear.
  s.image_api_key = "typed-while-down";
  EXPECT_THAT(store.settings_save(s), FailsWith(HasSubstr("cannot be reached")));
  EXPECT_THAT(read_text(file()), Not(HasSubstr("typed-while-down")));

  credentials_.set_unreachable(false);
  EXPECT_THAT(store.settings_save(s), Succeeds());
  EXPECT_THAT(read_text(file()), Not(HasSubstr("legacy-offline")));
  EXPECT_EQ(make_store().settings_load().offline_api_key, "legacy-offline");
  EXPECT_EQ(make_store().settings_load().image_api_key, "typed-while-down");
}

// A key the load could not read is not removed by a later save that never saw it.
TEST_F(SettingsStoreTest, UnreadableStoreDoesNotLoseKeys) {
  auto first = make_store();
  records::Settings s = first.settings_load();
  s.offline_api_key = "kept-key";
  EXPECT_THAT(first.settings_save(s), Succeeds());

  credentials_.set_fail_reads(true);
  auto second = make_store();
  records::Settings loaded = second.settings_load();
  EXPECT_EQ(loaded.offline_api_key, "");
  loaded.theme = "dark";
  EXPECT_THAT(second.settings_save(loaded), Succeeds());
  credentials_.set_fail_reads(false);
  EXPECT_EQ(make_store().settings_load().offline_api_key, "kept-key");
}

// The page sees masked keys; long keys keep 5 leading and 4 trailing bytes, cut at character boundaries.
TEST(SettingsSecretMask, MaskTable) {
  struct Row {
    std::string secret;
    std::string masked;
  };
  const Row rows[] = {
      {"", ""},
      {"short", "••••"},
      {"exactly-twenty-three-b!", "••••"},
      {"sk-0123456789abcdefghijklmn", "sk-01••••klmn"},
      // A cut inside a multi-byte character moves to the boundary.
      {"密钥密钥密钥密钥密钥", "密••••钥"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.secret);
    EXPECT_EQ(mask_secret(row.secret), row.masked);
  }
}

// A patch that sends back the masked form keeps the key; another value replaces it.
TEST(SettingsSecretMask, PatchWithMaskedValueKeepsKey) {
  const std::string key = "sk-0123456789abcdefghijklmn";
  EXPECT_EQ(secret_from_patch(mask_secret(key), key), key);
  EXPECT_EQ(secret_from_patch("new-key", key), "new-key");
  EXPECT_EQ(secret_from_patch("", key), "");
  EXPECT_EQ(secret_from_patch("••••", ""), "••••");

  records::Settings s;
  s.offline_api_key = key;
  s.image_api_key = "short";
  s.theme = "dark";
  const records::Settings page = settings_for_page(s);
  EXPECT_EQ(page.offline_api_key, "sk-01••••klmn");
  EXPECT_EQ(page.image_api_key, "••••");
  EXPECT_EQ(page.theme, "dark");
}

}  // namespace
}  // namespace zelqa::app

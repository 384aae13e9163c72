// The files the host writes for the agent before a launch: "cordis.patch.yml"
// and "settings.yaml" against golden texts (tests/agent/launch/golden/), the
// provider entry's limits and modalities, the MCP server list, the legacy
// credentials file and the Python start-up file.
#include "agent/launch/dsh_presets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/launch/dsh_settings_yaml.h"
#include "agent/launch/launch_preparation.h"
#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/run_process.h"
#include "testing/temp_dir.h"

namespace zelqa::agent::launch {
namespace {

using nlohmann::json;
using zelqa::testing::read_text;
using zelqa::testing::write_text;

// A golden text with "@T@" standing for the test's temporary folder.
std::string golden(const std::string& name, const std::filesystem::path& temp) {
  std::string text = read_text(zelqa::testing::source_path("tests/agent/launch/golden/" + name));
  EXPECT_FALSE(text.empty()) << name;
  for (std::size_t at; (at = text.find("@T@")) != std::string::npos;)
    text.replace(at, 3, temp.string());
  return text;
}

// Two preset patches of the shape the shipped ones have: the prefix line
// 8 spaces deep in the standard one and 12 in the legacy one.
constexpr const char* kStandardPreset =
    "- id: prompt-standard\n  config:\n    templates:\n      - name: standard\n"
    "        prefix: You are a coding agent powered by the {{model}} model.\n        suffix: Say "
    "what changed.\n";
constexpr const char* kLegacyPreset =
    "- id: prompt-legacy\n  config:\n    sessions:\n      - kind: legacy\n        prompt:\n"
    "          prefix: You are Zelqa.\n";

records::McpServer stdio(std::string name, std::string command, std::vector<std::string> args = {},
                         std::map<std::string, std::string> env = {}) {
  return {.name = std::move(name),
          .transport = "stdio",
          .command = std::move(command),
          .args = std::move(args),
          .env = std::move(env)};
}

records::McpServer http(std::string name, std::string url) {
  return {.name = std::move(name), .transport = "streamable-http", .url = std::move(url)};
}

// Every kind of tool connection, in list order: written, reduced, or left out.
std::vector<records::McpServer> user_servers() {
  std::vector<records::McpServer> servers = {
      stdio("files", " /usr/bin/mcp-files ", {"--root", "/data/it's here"},
            {{"TOKEN", "t'0k"}, {"A_FIRST", ""}}),
      http("web", " https://mcp.example.org/mcp "),
      stdio("my tool!", "npx"),
      stdio("!!!", "npx"),
      stdio("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN", "forty"),
      stdio("blank", "   "),
      http("nourl", "  "),
      {.name = "sse", .transport = "sse", .command = "sse-server", .url = "http://ignored/"},
      stdio("newline", "run\nrm -rf /"),
      stdio("tab", "run", {"a\tb"}),
      stdio("envbreak", "run", {}, {{"KEY", "x\ny"}}),
      http("cr", "http://host/\rx"),
      stdio("separator", "run", {"a\u2028b"}),
      stdio("c1", "run", {"a\u0085b"}),
      stdio("badkey", "run", {}, {{"BAD-KEY", "v"}}),
  };
  servers.push_back(stdio("off", "never"));
  servers.back().enabled = false;
  servers.push_back(http("on", "http://127.0.0.1:9000/mcp"));
  servers.back().enabled = true;
  return servers;
}

class DshPresetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A quote and a space in the account folder's name.
    paths_.root = temp_ / "Zelqa's home";
    paths_.dsh_home = paths_.root / "dsh";
    paths_.bioenv = paths_.root / "bioenv";
    kavrel_ = temp_ / "modules" / "@kavrel";
    std::filesystem::create_directories(kavrel_);
  }

  std::filesystem::path skill_router() const { return kavrel_ / "skill-router" / "index.js"; }
  std::filesystem::path document_runner() const { return temp_ / "documents" / "index.mjs"; }

  void install_optional_plugins() {
    for (const char* file :
         {"step-guard/index.js", "local-memory/index.js", "auto-recovery/index.js",
          "auto-recovery/bootstrap.cjs", "workflow-guard/index.js"}) {
      write_text(kavrel_ / file, "// plug-in\n");
    }
  }

  DshMcpList mcp_list(std::span<const records::McpServer> user, bool with_executable) const {
    DshSshMcpSource ssh{.account_root = paths_.root,
                        .account_home = temp_ / "home",
                        .node = temp_ / "node" / "node",
                        .ssh_script = temp_ / "ssh" / "client.cjs"};
    if (with_executable) ssh.executable = temp_ / "Zelqa's app" / "zelqa";
    return dsh_mcp_server_list(user, ssh);
  }

  // What the launch writes: the presets, then the provider entry.
  std::string patch_file(std::span<const records::McpServer> servers,
                         const std::optional<json>& modes) {
    EXPECT_TRUE(write_agent_presets(paths_, document_runner(), skill_router(), servers,
                                    company_provider_text("http://127.0.0.1:41000/v1", modes)));
    return read_text(paths_.dsh_home / kAgentPatchFileName);
  }

  zelqa::testing::TempDir temp_;
  app::AppPaths paths_;
  std::filesystem::path kavrel_;
};

// The whole patch file, byte for byte, for three installations: every
// optional plug-in and both preset files with every kind of tool connection;
// only the standard preset; nothing optional and no tool connection at all.
TEST_F(DshPresetsTest, PatchFileMatchesItsGoldenText) {
  const std::vector<records::McpServer> users = user_servers();
  const json modes = {{"contextWindow", 9007199254740991ULL},
                      {"maxOutputTokens", 32768},
                      {"inputModalities", {"text", "image"}}};

  install_optional_plugins();
  write_text(kavrel_ / "standard-preset.patch.yml", kStandardPreset);
  write_text(kavrel_ / "legacy-preset.patch.yml", kLegacyPreset);
  EXPECT_EQ(patch_file(mcp_list(users, true).servers, modes),
            golden("cordis-full.patch.yml", temp_.path()));

  std::filesystem::remove(kavrel_ / "legacy-preset.patch.yml");
  // The recovery plug-in counts only with its bootstrap beside it.
  std::filesystem::remove(kavrel_ / "auto-recovery" / "bootstrap.cjs");
  EXPECT_EQ(patch_file(mcp_list(users, true).servers, modes),
            golden("cordis-no-legacy.patch.yml", temp_.path()));

  std::filesystem::remove_all(kavrel_);
  EXPECT_EQ(patch_file(mcp_list({}, false).servers, std::nullopt),
            golden("cordis-bare.patch.yml", temp_.path()));
}

// The patch file holds the users' tool variables: owner-only, and replaced
// whole at every launch, so provider entries never pile up.
TEST_F(DshPresetsTest, PatchFileIsOwnerOnlyAndReplacedWhole) {
  const std::string first = patch_file({}, std::nullopt);
  struct stat info {};
  ASSERT_EQ(::stat((paths_.dsh_home / kAgentPatchFileName).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(patch_file({}, std::nullopt), first);
  EXPECT_TRUE(std::filesystem::is_directory(paths_.dsh_home / ".agent-presets" / "kavrel"));
}

// "settings.yaml": created with the default content only when missing; the
// launch's three writers replace their blocks and keep every other line; the
// provider block goes when no bridge URL is given.
TEST_F(DshPresetsTest, SettingsFileMatchesItsGoldenText) {
  const auto file = paths_.dsh_home / kDshSettingsFileName;
  write_agent_presets(paths_, document_runner(), skill_router(), {});
  EXPECT_EQ(read_text(file), golden("settings-default.yaml", temp_.path()));
  EXPECT_EQ(read_text(file).size(), 108u);

  write_text(file,
             "editor:\n  fontSize: 14\nllm-rozodezi:\n  baseURL: http://127.0.0.1:1/v1\n  "
             "apiKeyEnv: OLD\n\n"
             "locale:\r\n  preference: zh\n\t  old: 1\nui-theme:\n  preference: "
             "system\nshortcuts:\n  - ctrl+k\n");
  dsh_settings_yaml_set(paths_, "dark");
  dsh_settings_yaml_update(paths_, "en");
  ASSERT_THAT(dsh_settings_yaml_company_llm(paths_, "http://127.0.0.1:41000/v1", "zelqa"),
              zelqa::testing::Succeeds());
  EXPECT_EQ(read_text(file), golden("settings-launch.yaml", temp_.path()));
  // A second launch changes nothing; presets leave an existing file alone.
  write_agent_presets(paths_, document_runner(), skill_router(), {});
  ASSERT_THAT(dsh_settings_yaml_company_llm(paths_, "http://127.0.0.1:41000/v1", "zelqa"),
              zelqa::testing::Succeeds());
  EXPECT_EQ(read_text(file), golden("settings-launch.yaml", temp_.path()));

  // The launch's one write leaves the same text as its three writers.
  const std::string before =
      "editor:\n  fontSize: 14\nlocale:\n  preference: zh\nshortcuts:\n  - ctrl+k\n"
      "ui-theme:\n  preference: system\n";
  write_text(file, before);
  dsh_settings_yaml_set(paths_, "dark");
  dsh_settings_yaml_update(paths_, "en");
  ASSERT_THAT(dsh_settings_yaml_company_llm(paths_, "http://127.0.0.1:41000/v1", "zelqa"),
              zelqa::testing::Succeeds());
  const std::string by_three = read_text(file);
  write_text(file, before);
  ASSERT_THAT(dsh_settings_yaml_launch(paths_, "dark", "en", "http://127.0.0.1:41000/v1", "zelqa"),
              zelqa::testing::Succeeds());
  EXPECT_EQ(read_text(file), by_three);
  EXPECT_EQ(read_text(file), golden("settings-launch.yaml", temp_.path()));

  ASSERT_THAT(dsh_settings_yaml_company_llm(paths_, std::nullopt, "zelqa"),
              zelqa::testing::Succeeds());
  EXPECT_EQ(read_text(file), golden("settings-no-bridge.yaml", temp_.path()));
  ASSERT_THAT(dsh_settings_yaml_company_llm(paths_, "http://127.0.0.1:41000/v1", std::nullopt),
              zelqa::testing::Succeeds());
  EXPECT_THAT(read_text(file),
              ::testing::EndsWith("llm-rozodezi:\n  baseURL: http://127.0.0.1:41000/v1\n"
                                  "  apiKeyEnv: ZELQA_COMPANY_LLM_KEY\n"));
}

// The provider block cannot be saved: the agent home cannot be made, the
// file cannot be read (the agent's other settings would be lost), or a value
// would add lines.
TEST_F(DshPresetsTest, CompanyLlmSettingsFailures) {
  write_text(temp_ / "a-file", "x");
  app::AppPaths under_a_file = paths_;
  under_a_file.dsh_home = temp_ / "a-file" / "dsh";
  EXPECT_THAT(dsh_settings_yaml_company_llm(under_a_file, "http://127.0.0.1:1/v1", "zelqa"),
              zelqa::testing::FailsWith("无法保存对话连接配置"));

  std::filesystem::create_directories(paths_.dsh_home / kDshSettingsFileName);
  EXPECT_THAT(dsh_settings_yaml_company_llm(paths_, "http://127.0.0.1:1/v1", "zelqa"),
              zelqa::testing::FailsWith("无法保存对话连接配置"));
  std::filesystem::remove(paths_.dsh_home / kDshSettingsFileName);

  EXPECT_THAT(dsh_settings_yaml_company_llm(paths_, "http://127.0.0.1:1/v1\nmalicious: 1", "zelqa"),
              zelqa::testing::FailsWith("无法保存对话连接配置"));
  EXPECT_FALSE(std::filesystem::exists(paths_.dsh_home / kDshSettingsFileName));
}

TEST(YamlSingleQuote, DoublesQuotesOnly) {
  EXPECT_EQ(yaml_single_quote(R"(C:\a'b)"), R"('C:\a''b')");
  EXPECT_EQ(yaml_single_quote("a b"), "'a b'");
  EXPECT_EQ(yaml_single_quote(""), "''");
  EXPECT_EQ(yaml_single_quote("''"), "''''''");
}

TEST(PlainYamlText, RefusesWhatCouldChangeTheFile) {
  for (const char* text :
       {"", "plain", "it's", "中文 路径", "a: b # c", "\u00a0nbsp", "emoji \U0001F600"}) {
    EXPECT_TRUE(is_plain_yaml_text(text)) << text;
  }
  for (const char* text : {"a\nb", "a\rb", "a\tb", "a\x01", "a\x7f", "a\u0085b", "a\u009fb",
                           "a\u2028b", "a\u2029b", "\ufeffa", "a\uffff", "a\xff", "a\xc3"}) {
    EXPECT_FALSE(is_plain_yaml_text(text)) << text;
  }
}

// The limits come only from whole numbers from 1 to 2^53 - 1; images only
// from a non-empty list of "text" and "image" that holds "image".
TEST(CompanyProviderText, LimitsAndModalities) {
  struct Row {
    const char* name;
    std::optional<json> modes;
    std::string limit_lines;
    std::string modalities;
  };
  const std::vector<Row> rows = {
      {"no answer", std::nullopt, "", "[text]"},
      {"not an object", json::array({1}), "", "[text]"},
      {"both limits", json{{"contextWindow", 128000}, {"maxOutputTokens", 1}},
       "    defaultContextWindow: 128000\n    maxTokens: 1\n", "[text]"},
      {"2^53 - 1", json{{"contextWindow", 9007199254740991ULL}},
       "    defaultContextWindow: 9007199254740991\n", "[text]"},
      {"2^53", json{{"contextWindow", 9007199254740992ULL}}, "", "[text]"},
      {"zero", json{{"contextWindow", 0}}, "", "[text]"},
      {"negative", json{{"maxOutputTokens", -4}}, "", "[text]"},
      {"fraction", json{{"maxOutputTokens", 1.5}}, "", "[text]"},
      {"whole in floating point", json{{"maxOutputTokens", 4096.0}}, "", "[text]"},
      {"a text", json{{"contextWindow", "4096"}}, "", "[text]"},
      {"text and image", json{{"inputModalities", {"text", "image"}}}, "", "[text, image]"},
      {"image alone", json{{"inputModalities", {"image"}}}, "", "[text, image]"},
      {"text alone", json{{"inputModalities", {"text"}}}, "", "[text]"},
      {"audio spoils it", json{{"inputModalities", {"image", "audio"}}}, "", "[text]"},
      {"empty list", json{{"inputModalities", json::array()}}, "", "[text]"},
      {"not a list", json{{"inputModalities", "image"}}, "", "[text]"},
      {"not texts", json{{"inputModalities", {"image", 1}}}, "", "[text]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string expected =
        "\n- id: llm-rozodezi\n  config:\n    baseURL: 'http://127.0.0.1:5/v1'\n    apiKeyEnv: "
        "ZELQA_COMPANY_LLM_KEY\n" +
        row.limit_lines + "    models:\n";
    for (const auto& [id, name] :
         std::vector<std::pair<std::string, std::string>>{{"zelqa", "Zelqa"},
                                                          {"zelqa-none", "不思考"},
                                                          {"zelqa-low", "低"},
                                                          {"zelqa-high", "中"},
                                                          {"zelqa-max", "高"}}) {
      expected += "      - id: " + id + "\n        name: " + name +
                  "\n        inputModalities: " + row.modalities + "\n";
    }
    EXPECT_EQ(company_provider_text("http://127.0.0.1:5/v1", row.modes), expected);
  }
}

// A patch file that cannot be written is reported, so that the launch can
// stop with the provider's text; an old file stays as it was.
TEST_F(DshPresetsTest, UnwritablePatchFileIsReported) {
  std::filesystem::create_directories(paths_.dsh_home / kAgentPatchFileName);
  EXPECT_FALSE(write_agent_presets(paths_, document_runner(), skill_router(), {}, "\n- id: x\n"));
  EXPECT_TRUE(std::filesystem::is_directory(paths_.dsh_home / kAgentPatchFileName));
}

// ZELQA_EXTERNAL_MCP names the enabled user servers; the presets get every
// user server and then the program's own, when this executable is known.
TEST_F(DshPresetsTest, McpServerList) {
  std::vector<records::McpServer> users = {stdio("a", "x"), stdio("b", "y"), stdio("c", "z")};
  users[1].enabled = false;
  users[2].enabled = true;

  const DshMcpList list = mcp_list(users, true);
  EXPECT_EQ(list.external_mcp, R"(["a","c"])");
  ASSERT_EQ(list.servers.size(), 4u);
  EXPECT_EQ(std::vector(list.servers.begin(), list.servers.begin() + 3), users);
  const records::McpServer& own = list.servers.back();
  EXPECT_EQ(own.name, "kavrel_ssh");
  EXPECT_EQ(own.transport, "stdio");
  EXPECT_EQ(own.command, (temp_ / "Zelqa's app" / "zelqa").string());
  EXPECT_THAT(own.args, ::testing::ElementsAre("--ssh-mcp"));
  EXPECT_EQ(own.url, "");
  EXPECT_EQ(own.enabled, std::nullopt);
  EXPECT_EQ(own.env, (std::map<std::string, std::string>{
                         {"KAVREL_HOME", paths_.root.string()},
                         {"ZELQA_ACCOUNT_HOME", (temp_ / "home").string()},
                         {"KAVREL_SSH_NODE", (temp_ / "node" / "node").string()},
                         {"KAVREL_SSH_SCRIPT", (temp_ / "ssh" / "client.cjs").string()},
                     }));

  const DshMcpList without = mcp_list(users, false);
  EXPECT_EQ(without.servers, users);
  EXPECT_EQ(mcp_list({}, true).external_mcp, "[]");
}

// A legacy file holding the key becomes the current layout, owner-only; any
// other file is left as it is and a missing one is not created.
TEST_F(DshPresetsTest, LegacyCredentialsAreMigrated) {
  const auto file = paths_.dsh_home / ".credentials.yaml";
  struct Row {
    const char* name;
    std::optional<std::string> before;
    std::optional<std::string> after;
  };
  const std::vector<Row> rows = {
      {"quoted legacy key", "ROZODEZI_API_KEY: 'sk-legacy-0123'\n",
       "version: 1\n\nrefs:\n  ROZODEZI_API_KEY: sk-legacy-0123\n"},
      {"legacy key among other lines", "theme: dark\nROZODEZI_API_KEY: \"sk-2\"\r\nother: 1",
       "version: 1\n\nrefs:\n  ROZODEZI_API_KEY: sk-2\n"},
      {"current layout", "version: 1\n\nrefs:\n  ROZODEZI_API_KEY: 'sk-q'\n", std::nullopt},
      {"no key", "OTHER_KEY: x\n", std::nullopt},
      {"empty key", "ROZODEZI_API_KEY: ''\n", std::nullopt},
      {"blank", " \n\t\n", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    write_text(file, *row.before);
    migrate_legacy_credentials(paths_);
    EXPECT_EQ(read_text(file), row.after.value_or(*row.before));
    if (row.after) {
      struct stat info {};
      ASSERT_EQ(::stat(file.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
  }
  std::filesystem::remove(file);
  migrate_legacy_credentials(paths_);
  EXPECT_FALSE(std::filesystem::exists(file));
}

// Without the Python environment nothing is made; with it the file is
// written, kept when it is the program's text (its time unchanged), and
// rewritten when one byte differs.
TEST_F(DshPresetsTest, SitecustomizeIsRefreshed) {
  refresh_sitecustomize(paths_);
  EXPECT_FALSE(std::filesystem::exists(paths_.bioenv));

  const auto folder = venv_site_packages(paths_);
  EXPECT_EQ(folder, paths_.bioenv / ".venv/lib/python3.12/site-packages");
  std::filesystem::create_directories(folder);
  const auto file = folder / "sitecustomize.py";
  refresh_sitecustomize(paths_);
  EXPECT_EQ(read_text(file), kSitecustomizeText);

  const auto old_time = std::filesystem::file_time_type::clock::now() - std::chrono::hours(24);
  std::filesystem::last_write_time(file, old_time);
  refresh_sitecustomize(paths_);
  EXPECT_EQ(std::filesystem::last_write_time(file), old_time);

  std::string changed(kSitecustomizeText);
  changed[changed.size() / 2] ^= 1;
  write_text(file, changed);
  refresh_sitecustomize(paths_);
  EXPECT_EQ(read_text(file), kSitecustomizeText);
}

// The file does what it says under a real Python: the three cache variables
// get folders "kavrel-<name>" in the temporary folder when unset or empty, and
// a variable that is set stays.
TEST_F(DshPresetsTest, SitecustomizeSetsTheCacheFolders) {
  const char* python = "/usr/bin/python3";
  if (!std::filesystem::exists(python)) GTEST_SKIP() << "no " << python;
  const auto folder = temp_ / "site";
  write_text(folder / "sitecustomize.py", kSitecustomizeText);
  const auto tmp = temp_ / "tmp";
  std::filesystem::create_directories(tmp);
  const auto run = zelqa::testing::run_process(
      {python, "-c",
       "import os; print(os.environ['NUMBA_CACHE_DIR']); print(os.environ['MPLCONFIGDIR']); "
       "print(os.environ['XDG_CACHE_HOME'])"},
      {.env = {{"PYTHONPATH", folder.string()},
               {"TMPDIR", tmp.string()},
               {"NUMBA_CACHE_DIR", std::nullopt},
               {"MPLCONFIGDIR", ""},
               {"XDG_CACHE_HOME", "/kept"}}});
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  EXPECT_EQ(run.stdout_text, (tmp / "kavrel-numba").string() + "\n" +
                                 (tmp / "kavrel-matplotlib").string() + "\n/kept\n");
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "kavrel-numba"));
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "kavrel-matplotlib"));
}

}  // namespace
}  // namespace zelqa::agent::launch

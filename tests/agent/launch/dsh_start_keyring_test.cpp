// `dsh_start` and `dsh_restart` as the desktop runs them: the real bridge
// script against the test hub with the session in a real Secret Service, the
// installed stand-in agent shell started by the launch itself, its account
// guard running the real `zelqa --auth-check`. The stand-in's "dump" switch
// gives back its command line, its environment and the two configuration
// files as its own YAML reader reads them.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "account/account_home.h"
#include "account/hub_address.h"
#include "account/session_store.h"
#include "agent/launch/core_command_hooks.h"
#include "agent/launch/dsh_presets.h"
#include "agent/launch/launch_preparation.h"
#include "agent/rpc/dsh_method_call.h"
#include "agent/rpc/dsh_rpc_client.h"
#include "agent/rpc/dsh_workspace_state.h"
#include "app/local_path.h"
#include "app/tool_connections.h"
#include "app/trace_log.h"
#include "desktop/agent_steps.h"
#include "dsh_start_fixture.h"
#include "os/unique_fd.h"
#include "peers/hub_model_service.h"
#include "testing/files.h"
#include "testing/wait_limit.h"
#include "testing/zelqa_exe.h"

namespace zelqa::agent::launch {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using zelqa::testing::ScopedEnv;

const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

class DshStartTest : public testing::DshStartFixture {
 protected:
  // The sequence of states and phases the page saw, repeats folded.
  std::vector<std::string> phases() {
    std::vector<std::string> seen;
    for (const json& event : dsh_events()) {
      const json& status = event["status"];
      std::string phase = status["state"].get<std::string>();
      if (status.contains("progress"))
        phase += ":" + status["progress"]["phase"].get<std::string>();
      if (seen.empty() || seen.back() != phase) seen.push_back(phase);
    }
    return seen;
  }
};

records::McpServer user_server(std::string name, std::optional<bool> enabled) {
  return {.name = std::move(name),
          .transport = "stdio",
          .command = "/usr/bin/env",
          .args = {"mcp-files"},
          .env = {{"FILES_TOKEN", "tok'en"}},
          .enabled = enabled};
}

// The stand-in reaches "running" with the launch's command line and
// environment; the page sees "verifying", "preparing", "launching", then
// "running", with `elapsedMs` counted from the command; the two files it
// reads parse into what they are meant to hold; the steps after "running" run.
TEST_F(DshStartTest, StartsTheAgentWithItsEnvironmentAndFiles) {
  state_->update_settings([&](auto& settings) {
    settings.mcp_servers = {user_server("files", std::nullopt), user_server("off", false)};
    settings.image_base_url = "https://images.example.org";
    settings.image_model = "painter";
  });
  const auto dump = dump_file("start");
  ScopedEnv env({{"DSH_TEST_SWITCHES", "dump=" + dump.string()},
                 {"ROZODEZI_API_KEY", "inherited"},
                 {"OPENAI_API_KEY", "inherited"},
                 {"ANTHROPIC_API_KEY", "inherited"},
                 {"NODE_OPTIONS", "--no-deprecation"},
                 {"ZELQA_RECOVERY_MANAGEMENT_TOKEN", "stale"}});

  std::chrono::steady_clock::time_point gate_called;
  gate_ = [&](const InstallProgress& progress) -> base::Result<void> {
    gate_called = std::chrono::steady_clock::now();
    progress(0, 3);
    progress(3, 3);
    return base::ok();
  };
  const auto began = std::chrono::steady_clock::now();
  const auto started = start_dsh(*services_);
  ASSERT_THAT(started, zelqa::testing::Succeeds());
  ASSERT_EQ(started->state, "running") << started->error.value_or("") << "\n"
                                       << ::testing::PrintToString(started->log);
  ASSERT_TRUE(started->url.has_value());
  EXPECT_TRUE(std::regex_match(*started->url, std::regex("http://127\\.0\\.0\\.1:[0-9]+(/[^ ]*)?")))
      << *started->url;
  EXPECT_EQ(started->progress, std::nullopt);

  // Progress as the page saw it.
  EXPECT_THAT(phases(), ElementsAre("starting", "starting:verifying", "starting:preparing",
                                    "starting:launching", "running"));
  const auto events = dsh_events();
  const auto verifying = std::find_if(events.begin(), events.end(), [](const json& event) {
    return event["status"].contains("progress") &&
           event["status"]["progress"]["phase"] == "verifying";
  });
  ASSERT_NE(verifying, events.end());
  EXPECT_EQ((*verifying)["status"]["progress"]["completed"], 0);
  EXPECT_EQ((*verifying)["status"]["progress"]["total"], 3);
  // Everything before the check (the bridge's start above all) counts.
  const auto before_gate =
      std::chrono::duration_cast<std::chrono::milliseconds>(gate_called - began).count();
  EXPECT_GT(before_gate, 20);
  EXPECT_GE((*verifying)["status"]["progress"]["elapsedMs"].get<std::int64_t>(), before_gate - 5);

  // The command line and the working folder.
  const app::RuntimeLocations locations = runtime_locations();
  const auto modules = locations.component_dir("dsh-v2/node_modules");
  const json received = read_dump(dump);
  EXPECT_EQ(received["execArgv"],
            json({"--require", (modules / "@kavrel/auto-recovery/bootstrap.cjs").string(),
                  "--expose-internals", "--max-http-header-size=65536"}));
  EXPECT_EQ(json(std::vector(received["argv"].begin() + 1, received["argv"].end())),
            json({locations.dsh_entry_script().string(), "web", "--port", "0", "--no-open"}));
  EXPECT_EQ(received["cwd"], paths_.workspace.string());

  // The environment: every row of the launch applied, in value.
  const json& agent_env = received["env"];
  const auto bridge =
      bridge::ensure_company_llm(*agent_->company_llm(), *account_context_, paths_, {});
  ASSERT_THAT(bridge, zelqa::testing::Succeeds());
  const auto refs = account::hub_account_refs(*account_context_, paths_.root);
  ASSERT_THAT(refs, zelqa::testing::Succeeds());
  const std::string nonce = agent_env.value("ZELQA_AUTH_GUARD_NONCE", "");
  EXPECT_TRUE(std::regex_match(nonce, kUuid));
  EXPECT_EQ(zelqa::testing::read_text(dsh_guard_file(paths_)), nonce);
  const DshEnvironmentInputs inputs{
      .paths = paths_,
      .account_home = account::account_home_dir(),
      .executable = zelqa::testing::zelqa_exe(),
      .guard_nonce = nonce,
      .recovery_token = runtime_->recovery_management_token(),
      .memory_token = runtime_->memory_management_token(),
      .recovery_bootstrap = true,
      .external_mcp = R"(["files"])",
      .workspace = paths_.workspace.string(),
      .node = locations.node_exe_path(),
      .entry_script = locations.dsh_entry_script(),
      .bridge_token = bridge->token,
      .extra_env = dsh_extra_environment(bridge->url, account::read_hub_config(), nullptr,
                                         state_->settings(), paths_),
      .refs = *refs,
      .inherited_path = os::get_env("PATH"),
  };
  std::map<std::string, std::optional<std::string>> expected_env;
  for (const DshEnvRow& row : dsh_environment(inputs, locations))
    expected_env[row.name] = row.value;
  for (const auto& [name, value] : expected_env) {
    SCOPED_TRACE(name);
    if (value) {
      EXPECT_EQ(agent_env.value(name, "(absent)"), *value);
    } else {
      EXPECT_FALSE(agent_env.contains(name));
    }
  }
  // The values that matter most, said plainly.
  EXPECT_EQ(agent_env["ZELQA_RECOVERY_MANAGEMENT_TOKEN"], runtime_->recovery_management_token());
  EXPECT_EQ(agent_env["ZELQA_COMPANY_LLM_KEY"], bridge->token);
  EXPECT_EQ(agent_env["KAVREL_OFFLINE_KEY"], bridge->token);
  EXPECT_EQ(agent_env["ZELQA_COMPANY_LLM_URL"], bridge->url);
  EXPECT_EQ(agent_env["ZELQA_EXTERNAL_MCP"], R"(["files"])");
  EXPECT_EQ(agent_env["ZELQA_AUTH_EXECUTABLE"], zelqa::testing::zelqa_exe());
  EXPECT_EQ(agent_env["KAVREL_HOME"], account_->profile().string());
  EXPECT_EQ(agent_env["KAVREL_IMAGE_MODEL"], "painter");
  for (const char* absent : {"ROZODEZI_API_KEY", "OPENAI_API_KEY", "ANTHROPIC_API_KEY",
                             "NODE_OPTIONS", "KAVREL_FILES_URL", "KAVREL_IMAGE_API_KEY"}) {
    EXPECT_FALSE(agent_env.contains(absent)) << absent;
  }
  EXPECT_THAT(agent_env.value("PATH", ""),
              ::testing::StartsWith((paths_.bioenv / ".venv" / "bin").string() + ":"));

  // "cordis.patch.yml" as the agent's YAML reader reads it.
  const json& patch = received["config"]["patch"];
  ASSERT_TRUE(patch.contains("value")) << patch.dump();
  std::vector<std::string> ids;
  json insert;
  json provider;
  for (const json& item : patch["value"]) {
    ids.push_back(item.contains("insert") ? "insert" : item["id"].get<std::string>());
    if (item.contains("insert")) insert = item["insert"];
    if (item.value("id", "") == "llm-rozodezi") provider = item["config"];
  }
  EXPECT_THAT(std::vector(ids.begin() + 17, ids.end()),
              ElementsAre("spill-local", "system-prompt", "skill-filesystem", "prompt-standard",
                          "prompt-legacy", "insert", "llm-rozodezi"));
  std::vector<std::string> entries;
  for (const json& entry : insert) entries.push_back(entry["id"]);
  EXPECT_THAT(entries, ElementsAre("kavrel-skill-router", "zelqa-auth-guard", "zelqa-auto-recovery",
                                   "zelqa-workflow-guard", "zelqa-documents", "zelqa-browser",
                                   "mcp-files", "mcp-kavrel_ssh"));
  EXPECT_EQ(insert[6]["config"]["env"], json({{"FILES_TOKEN", "tok'en"}}));
  EXPECT_EQ(insert[7]["config"],
            json({{"serverName", "kavrel_ssh"},
                  {"toolCallTimeoutMs", 1800000},
                  {"transport", "stdio"},
                  {"command", zelqa::testing::zelqa_exe()},
                  {"args", {"--ssh-mcp"}},
                  {"env",
                   {{"KAVREL_HOME", paths_.root.string()},
                    {"KAVREL_SSH_NODE", locations.node_exe_path().string()},
                    {"KAVREL_SSH_SCRIPT", (locations.component_dir("ssh") / "client.cjs").string()},
                    {"ZELQA_ACCOUNT_HOME", account::account_home_dir().string()}}},
                  {"failOnStartupError", false}}));
  EXPECT_EQ(provider["baseURL"], bridge->url);
  EXPECT_EQ(provider["apiKeyEnv"], "ZELQA_COMPANY_LLM_KEY");
  EXPECT_EQ(provider["defaultContextWindow"], peers::kHubModelContextWindow);
  ASSERT_EQ(provider["models"].size(), 5u);
  EXPECT_EQ(provider["models"][4],
            json({{"id", "zelqa-max"}, {"name", "高"}, {"inputModalities", {"text", "image"}}}));

  // "settings.yaml" likewise.
  EXPECT_EQ(received["config"]["settings"]["value"],
            json({{"ui-theme", {{"preference", "dark"}}},
                  {"locale", {{"preference", "en"}}},
                  {"llm-rozodezi",
                   {{"baseURL", bridge->url},
                    {"apiKeyEnv", "ZELQA_COMPANY_LLM_KEY"},
                    {"models", json::array({json{{"id", "zelqa"}, {"name", "Zelqa"}}})}}}}));

  // The log: the launcher's own line first, then the agent's, the guard's among them.
  ASSERT_FALSE(started->log.empty());
  EXPECT_EQ(started->log[0], "[spawn] " + locations.node_exe_path().string() +
                                 " --expose-internals --max-http-header-size=65536 " +
                                 locations.dsh_entry_script().string() + " web (cwd " +
                                 paths_.workspace.string() + ")");
  EXPECT_THAT(started->log, ::testing::Contains("[auth-guard] account confirmed"));

  // The steps after "running", the files' registration only with a files server.
  std::lock_guard lock(after_.mutex);
  EXPECT_EQ(after_.wakes, 1);
  EXPECT_THAT(after_.default_projects,
              ElementsAre(std::pair(*started->url, paths_.workspace.string())));
  EXPECT_TRUE(after_.registered.empty());
  EXPECT_THAT(after_.shown, ElementsAre(*started->url));
}

// Every failure of the launch gives its text and leaves no process.
TEST_F(DshStartTest, EveryFailureGivesItsTextAndLeavesNoProcess) {
  const auto locations = runtime_locations();
  const auto empty_runtime = temp_ / "empty-runtime";
  std::filesystem::create_directories(empty_runtime);
  const auto missing_node = app::RuntimeLocations(empty_runtime, temp_ / "no-tree").node_exe_path();
  const auto unrunnable_runtime = temp_ / "unrunnable-runtime";
  zelqa::testing::write_text(unrunnable_runtime / "node" / "node", "not a program");
  std::filesystem::permissions(
      unrunnable_runtime / "node" / "node",
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  pid_t job_less = -1;

  struct Row {
    std::string name;
    std::string switches;
    std::function<void()> arrange;
    std::function<void()> restore;
    std::string state;
    std::function<std::optional<std::string>()> error;
    // Whether the agent got as far as its dump; none when that is a race.
    std::optional<bool> spawns;
  };
  const auto text = [](std::string_view error) {
    return [error = std::string(error)]() -> std::optional<std::string> { return error; };
  };
  std::string refs_error;
  const std::vector<Row> rows = {
      {"the installation check fails", "",
       [&] {
         gate_ = [](const InstallProgress& progress) -> base::Result<void> {
           progress(1, 2);
           return base::fail("安装清单损坏，请使用完整安装包修复。");
         };
       },
       [&] { gate_ = nullptr; }, "error", text("安装清单损坏，请使用完整安装包修复。"), false},
      {"the user's tool connections are invalid", "",
       [&] {
         state_->update_settings([&](auto& settings) {
           settings.mcp_servers = {{.name = "kavrel_x", .command = "x"}};
         });
       },
       [&] { state_->update_settings([](auto& settings) { settings.mcp_servers.clear(); }); },
       "error", text(app::kToolNameRuleText), false},
      {"cordis.patch.yml cannot be written", "",
       [&] { std::filesystem::create_directories(paths_.dsh_home / kAgentPatchFileName); },
       [&] { std::filesystem::remove(paths_.dsh_home / kAgentPatchFileName); }, "error",
       text(kCompanyProviderFailedText), false},
      {"node is missing", "",
       [&] { options_->runtime = app::RuntimeLocations(empty_runtime, temp_ / "no-tree"); },
       [&] { options_->runtime = locations; }, "error",
       text("找不到自带的 Node 运行时：" + missing_node.string()), false},
      {"the account references are gone", "",
       [&] {
         gate_ = [&](const InstallProgress&) -> base::Result<void> {
           EXPECT_THAT(account::clear_hub_session(*account_context_), zelqa::testing::Succeeds());
           auto refs = account::hub_account_refs(*account_context_, paths_.root);
           EXPECT_FALSE(refs.has_value());
           if (!refs) refs_error = refs.error().message;
           return base::ok();
         };
       },
       [&] {
         gate_ = nullptr;
         EXPECT_THAT(account::store_hub_session(*account_context_, account_->session()),
                     zelqa::testing::Succeeds());
       },
       "error", [&]() -> std::optional<std::string> { return refs_error; }, false},
      {"the process cannot be started", "",
       [&] { options_->runtime = app::RuntimeLocations(unrunnable_runtime, temp_ / "no-tree"); },
       [&] { options_->runtime = locations; }, "error", nullptr, false},
      {"the job cannot be set up", "",
       [&] {
         assign_job_ = [&](const os::Child& child) -> base::Result<os::KillOnCloseJob> {
           job_less = child.pid();
           return base::fail("Too many open files (24)");
         };
       },
       [&] { assign_job_ = nullptr; }, "error",
       text("无法管理对话后台生命周期：Too many open files (24)"), std::nullopt},
      {"no address within the readiness wait", "hang", [&] { options_->readiness_limit = 1s; },
       [&] { options_->readiness_limit = zelqa::testing::kHangLimit; }, "error",
       text(kDshReadinessTimeoutText), std::nullopt},
      {"the guard never answers", "guard=off", nullptr, nullptr, "error",
       text(kDshGuardNotLoadedText), true},
      {"the guard writes another nonce", "guard=wrong", nullptr, nullptr, "error",
       text(kDshGuardNotLoadedText), true},
      {"the guard adds a line feed", "guard=newline", nullptr, nullptr, "error",
       text(kDshGuardNotLoadedText), true},
      {"the agent ends early", "exit-before=3", nullptr, nullptr, "error", text("dsh 退出，代码 3"),
       true},
      {"a damaged runtime ends it", "damaged-runtime,exit-before=1", nullptr, nullptr, "error",
       text(kDshDamagedRuntimeText), true},
      {"the agent ends early with 0", "exit-before=0", nullptr, nullptr, "stopped",
       []() -> std::optional<std::string> { return std::nullopt; }, true},
  };
  int round = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto dump = dump_file("row-" + std::to_string(round++));
    ScopedEnv env({{"DSH_TEST_SWITCHES",
                    "dump=" + dump.string() + (row.switches.empty() ? "" : "," + row.switches)}});
    if (row.arrange) row.arrange();
    const auto answer = start_dsh(*services_);
    if (row.restore) row.restore();
    ASSERT_THAT(answer, zelqa::testing::Succeeds());
    EXPECT_EQ(answer->state, row.state);
    if (row.error) {
      EXPECT_EQ(answer->error, row.error());
    } else {
      EXPECT_THAT(answer->error.value_or(""), HasSubstr("Permission denied"));
    }
    EXPECT_EQ(answer->url, std::nullopt);
    EXPECT_EQ(answer->progress, std::nullopt);
    // The output reader may still append the agent's last lines after the
    // answer: the stored status is the answer with its log continued.
    auto stored = read_dsh_status(*runtime_);
    ASSERT_LE(answer->log.size(), stored.log.size());
    EXPECT_TRUE(std::equal(answer->log.begin(), answer->log.end(), stored.log.begin()));
    stored.log = answer->log;
    EXPECT_EQ(*answer, stored);
    EXPECT_TRUE(slot_is_empty());
    if (row.spawns) {
      EXPECT_EQ(std::filesystem::exists(dump), *row.spawns);
    }
    if (row.spawns == true) {
      EXPECT_TRUE(testing::process_ends(read_dump(dump)["pid"].get<pid_t>()));
    }
    EXPECT_TRUE(zelqa::testing::eventually([&] { return agent_processes().empty(); }))
        << ::testing::PrintToString(agent_processes());
    EXPECT_TRUE(runtime_->wait_for_watchers(zelqa::testing::kHangLimit));
  }
  EXPECT_TRUE(testing::process_ends(job_less));
  // The missing node's status holds its one log line, which "dsh.log" keeps.
  EXPECT_THAT(log_file_lines(),
              ::testing::Contains("[error] node not found at " + missing_node.string()));
}

// An account check that the hub refuses while the agent starts ends the
// start with the guard's error: nothing after "running" runs (no view, no
// project), the guard wrote no nonce, and no agent process remains.
TEST_F(DshStartTest, ARefusedAccountCheckEndsTheStartBeforeAnythingIsServed) {
  // Everything before the agent's process has used the session; the hub
  // refuses from the moment the process exists, before Node has even booted
  // (its job is assigned right after the start), so only the guard's check
  // meets the refusal.
  assign_job_ = [&](const os::Child& child) {
    account_->hub().revoke_token(account_->session().token);
    account_->hub().script("POST", "/api/auth/refresh",
                           peers::HubReply::json(401, json{{"ok", false}}));
    return os::assign_kill_on_close_job(child);
  };
  const auto answer = start_dsh(*services_);
  ASSERT_THAT(answer, zelqa::testing::Succeeds());
  EXPECT_EQ(answer->state, "error");
  EXPECT_EQ(answer->error, std::optional<std::string>(kDshGuardNotLoadedText));
  EXPECT_EQ(answer->url, std::nullopt);
  EXPECT_THAT(answer->log, ::testing::Contains(HasSubstr("[auth-guard] account check refused")));
  EXPECT_THAT(answer->log, ::testing::Not(::testing::Contains("[auth-guard] account confirmed")));
  {
    std::lock_guard lock(after_.mutex);
    EXPECT_EQ(after_.wakes, 0);
    EXPECT_TRUE(after_.default_projects.empty());
    EXPECT_TRUE(after_.shown.empty());
  }
  EXPECT_FALSE(std::filesystem::exists(dsh_guard_file(paths_)));
  EXPECT_TRUE(slot_is_empty());
  EXPECT_TRUE(zelqa::testing::eventually([&] { return agent_processes().empty(); }))
      << ::testing::PrintToString(agent_processes());
}

// Failures before the launch: the command fails with the text, and the
// agent's status is untouched (no event at all).
TEST_F(DshStartTest, FailuresBeforeTheLaunchLeaveTheStatusAlone) {
  struct Row {
    std::string name;
    std::function<void()> arrange;
    std::function<void()> restore;
    std::string error;
  };
  bridge::CompanyLlmSettings broken = agent_->company_llm()->settings();
  broken.script = temp_ / "no-such-bridge.mjs";
  const auto working_agent = agent_;
  const std::vector<Row> rows = {
      {"a relative workspace",
       [&] {
         state_->update_settings([&](auto& settings) { settings.workspace = "relative/folder"; });
       },
       [&] { state_->update_settings([](auto& settings) { settings.workspace.clear(); }); },
       std::string(app::kPathNotAbsoluteText)},
      {"a missing workspace",
       [&] {
         state_->update_settings(
             [&](auto& settings) { settings.workspace = (temp_ / "gone").string(); });
       },
       [&] { state_->update_settings([](auto& settings) { settings.workspace.clear(); }); },
       std::string(app::kPathNotAccessibleText)},
      {"the bridge does not start",
       [&] { services_->agent = std::make_shared<AgentHost>(broken, runtime_); },
       [&] { services_->agent = working_agent; }, std::string(bridge::kCompanyLlmStartFailedText)},
      {"settings.yaml cannot be written",
       [&] { std::filesystem::create_directories(paths_.dsh_home / "settings.yaml"); },
       [&] { std::filesystem::remove(paths_.dsh_home / "settings.yaml"); }, "无法保存对话连接配置"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    row.arrange();
    EXPECT_THAT(start_dsh(*services_), zelqa::testing::FailsWith(row.error));
    row.restore();
  }
  EXPECT_EQ(read_dsh_status(*runtime_), records::DshStatus{});
  EXPECT_TRUE(dsh_events().empty());
  EXPECT_EQ(spawn_lines(), 0);
}

// The agent's address, which alone hands out its cookie, reaches "dsh.log"
// and "trace.log": a start makes both owner-only, keeping what they held, and
// a reader who opened them while others could reads none of it.
TEST_F(DshStartTest, TheLogsThatHoldTheAddressAreOwnerOnly) {
  struct Log {
    std::filesystem::path path;
    os::UniqueFd early_reader;
  };
  std::vector<Log> logs;
  for (const char* name : {"dsh.log", "trace.log"}) {
    const auto path = paths_.logs / name;
    zelqa::testing::write_text(path, "from an earlier run\n");
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    logs.push_back({path, os::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC))});
    ASSERT_TRUE(logs.back().early_reader);
  }
  const auto started = start_dsh(*services_);
  ASSERT_THAT(started, zelqa::testing::Succeeds());
  ASSERT_EQ(started->state, "running") << started->error.value_or("");
  ASSERT_TRUE(started->url.has_value());
  // As the agent view's page load does.
  app::trace_log(paths_.logs, "page_load dsh Started " + *started->url);
  EXPECT_TRUE(zelqa::testing::eventually([&] {
    return zelqa::testing::read_text(paths_.logs / "dsh.log").find(*started->url) !=
           std::string::npos;
  }));

  for (auto& log : logs) {
    SCOPED_TRACE(log.path.filename().string());
    struct stat info {};
    ASSERT_EQ(::stat(log.path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string text = zelqa::testing::read_text(log.path);
    EXPECT_TRUE(text.starts_with("from an earlier run\n")) << text;
    EXPECT_THAT(text, HasSubstr(*started->url));
    std::string early(4096, '\0');
    const ssize_t read = ::read(log.early_reader.get(), early.data(), early.size());
    ASSERT_GE(read, 0);
    EXPECT_EQ(early.substr(0, static_cast<std::size_t>(read)), "from an earlier run\n");
  }
}

// Two starts at once make one agent; a start while it runs answers its status
// and runs the steps after "running" again.
TEST_F(DshStartTest, OneAgentForConcurrentAndRepeatedStarts) {
  std::optional<base::Result<records::DshStatus>> first;
  std::optional<base::Result<records::DshStatus>> second;
  std::thread a([&] { first = start_dsh(*services_); });
  std::thread b([&] { second = start_dsh(*services_); });
  a.join();
  b.join();
  ASSERT_THAT(*first, zelqa::testing::Succeeds());
  ASSERT_THAT(*second, zelqa::testing::Succeeds());
  ASSERT_EQ((*first)->state, "running") << (*first)->error.value_or("");
  EXPECT_EQ((*second)->state, "running");
  EXPECT_EQ((*first)->url, (*second)->url);
  EXPECT_EQ(spawn_lines(), 1);

  const auto again = start_dsh(*services_);
  ASSERT_THAT(again, zelqa::testing::Succeeds());
  EXPECT_EQ(again->state, "running");
  EXPECT_EQ(again->url, (*first)->url);
  EXPECT_EQ(spawn_lines(), 1);
  std::lock_guard lock(after_.mutex);
  EXPECT_EQ(after_.wakes, 3);
  EXPECT_EQ(after_.default_projects.size(), 3u);
  EXPECT_EQ(after_.shown, std::vector<std::string>(3, *again->url));
}

// A bridge started ahead of need is the one the first start hands the agent:
// the start starts no other. A preload that failed leaves the start to start
// the bridge itself; one racing the start still makes one bridge.
TEST_F(DshStartTest, APreloadedBridgeServesTheFirstStart) {
  bridge::CompanyLlmSlot& slot = *agent_->company_llm();
  // The agent's bridge address and key, as the stand-in received them.
  auto start_seeing_bridge = [&](const std::string& name) -> std::pair<std::string, std::string> {
    const auto dump = dump_file(name);
    ScopedEnv env({{"DSH_TEST_SWITCHES", "dump=" + dump.string()}});
    const auto started = start_dsh(*services_);
    EXPECT_THAT(started, zelqa::testing::Succeeds());
    if (!started) return {};
    EXPECT_EQ(started->state, "running") << started->error.value_or("");
    const json agent_env = read_dump(dump)["env"];
    dsh_shutdown(runtime_, shell());
    return {agent_env.value("ZELQA_COMPANY_LLM_URL", ""), agent_env.value("ZELQA_COMPANY_LLM_KEY", "")};
  };

  // The hub cannot be asked when the preload runs: it fails, and the start
  // starts the bridge.
  account_->hub().script("GET", "/api/auth/status", peers::HubReply::json(503, json{{"ok", false}}));
  const auto failed = bridge::preload_company_llm(slot, *account_context_, paths_, {}, slot.stop_count());
  ASSERT_FALSE(failed);
  EXPECT_EQ(slot.process_id(), std::nullopt);
  const auto [started_url, started_key] = start_seeing_bridge("after-failed-preload");
  const auto started_holder = slot.process_id();
  ASSERT_TRUE(started_holder.has_value());
  EXPECT_THAT(started_url, ::testing::StartsWith("http://127.0.0.1:"));
  bridge::stop_company_llm(slot);
  EXPECT_TRUE(testing::process_ends(*started_holder));

  // Preloaded: the agent gets that bridge.
  const auto preloaded = bridge::preload_company_llm(slot, *account_context_, paths_, {}, slot.stop_count());
  ASSERT_THAT(preloaded, zelqa::testing::Succeeds());
  ASSERT_TRUE(preloaded->has_value());
  const pid_t holder = slot.process_id().value();
  const auto [url, key] = start_seeing_bridge("preloaded");
  EXPECT_EQ(url, (*preloaded)->url);
  EXPECT_EQ(key, (*preloaded)->token);
  EXPECT_EQ(slot.process_id(), holder);
  bridge::stop_company_llm(slot);
  EXPECT_TRUE(testing::process_ends(holder));

  // A preload and the start at once: one bridge, the agent's.
  std::optional<base::Result<std::optional<bridge::CompanyLlm>>> raced;
  std::thread preload([&, seen = slot.stop_count()] {
    raced = bridge::preload_company_llm(slot, *account_context_, paths_, {}, seen);
  });
  const auto [raced_url, raced_key] = start_seeing_bridge("raced");
  preload.join();
  ASSERT_THAT(*raced, zelqa::testing::Succeeds());
  ASSERT_TRUE((*raced)->has_value());
  EXPECT_EQ(raced_key, (**raced)->token);
  EXPECT_EQ(raced_url, (**raced)->url);
}

// The credential command's restart ends the old agent before the new launch
// begins; the new agent has a new guard nonce and the same management
// tokens, and, with a files server now running, its address and the
// folders' registration.
TEST_F(DshStartTest, RestartEndsTheOldAgentFirst) {
  const auto first_dump = dump_file("first");
  json first;
  {
    ScopedEnv env({{"DSH_TEST_SWITCHES", "dump=" + first_dump.string()}});
    const auto started = start_dsh(*services_);
    ASSERT_THAT(started, zelqa::testing::Succeeds());
    ASSERT_EQ(started->state, "running") << started->error.value_or("");
    first = read_dump(first_dump);
  }
  const pid_t old_agent = first["pid"].get<pid_t>();
  const auto files = files::start_files_server({}, [] { return true; });
  ASSERT_NE(files, nullptr);
  agent_->set_files_server(files);

  std::optional<bool> old_gone_at_launch;
  gate_ = [&](const InstallProgress&) -> base::Result<void> {
    old_gone_at_launch = !testing::process_runs(old_agent);
    return base::ok();
  };
  const auto second_dump = dump_file("second");
  ScopedEnv env({{"DSH_TEST_SWITCHES", "dump=" + second_dump.string()}});
  const app::AgentRestartOperations hook = agent_restart_operations(services_);
  EXPECT_EQ(hook.agent_state(), "running");
  hook.restart_agent();
  EXPECT_EQ(read_dsh_status(*runtime_).state, "running")
      << read_dsh_status(*runtime_).error.value_or("");
  EXPECT_EQ(old_gone_at_launch, true);

  const json second = read_dump(second_dump);
  EXPECT_NE(second["pid"], first["pid"]);
  EXPECT_NE(second["env"]["ZELQA_AUTH_GUARD_NONCE"], first["env"]["ZELQA_AUTH_GUARD_NONCE"]);
  for (const char* token : {"ZELQA_RECOVERY_MANAGEMENT_TOKEN", "ZELQA_MEMORY_MANAGEMENT_TOKEN"}) {
    EXPECT_EQ(second["env"][token], first["env"][token]) << token;
  }
  EXPECT_FALSE(first["env"].contains("KAVREL_FILES_URL"));
  EXPECT_EQ(second["env"]["KAVREL_FILES_URL"], files->base_url());
  EXPECT_EQ(spawn_lines(), 2);
  std::lock_guard lock(after_.mutex);
  EXPECT_EQ(after_.registered.size(), 1u);
}

}  // namespace
}  // namespace zelqa::agent::launch

namespace zelqa::agent::launch {
namespace {

// With this program's steps after "running": the workspace folder's project
// is made once as "我的分析" (a later start leaves a renamed project alone),
// and every project's folder is offered to the files server.
TEST_F(DshStartTest, DefaultProjectAndFoldersAfterRunning) {
  // As start-up does once the account's folders are known.
  const DshAfterRunning program = desktop::dsh_after_running_of_this_program(
      [] {},
      std::make_shared<const rpc::ProjectTitlesFile>(rpc::project_titles_path_in(paths_.dsh_home)));
  services_->after_running.default_project = program.default_project;
  services_->after_running.register_folders = program.register_folders;
  const auto files = files::start_files_server({}, [] { return true; });
  ASSERT_NE(files, nullptr);
  agent_->set_files_server(files);
  const std::string workspace =
      app::current_workspace_dir(state_->settings().workspace, paths_.workspace);
  const rpc::ProjectTitlesFile titles(rpc::project_titles_path_in(paths_.dsh_home));
  const auto projects = [&] {
    const auto state = rpc::read_dsh_workspace_state(&titles);
    return state ? state->items : nlohmann::ordered_json::array();
  };

  ASSERT_THAT(start_dsh(*services_), zelqa::testing::Succeeds());
  ASSERT_EQ(projects().size(), 1U) << projects().dump();
  EXPECT_EQ(projects()[0]["path"], workspace);
  EXPECT_EQ(projects()[0]["title"], "我的分析");
  EXPECT_EQ(files->roots(), std::vector<std::string>{workspace});

  const std::string url = rpc::running_dsh_url(*runtime_).value_or("");
  ASSERT_THAT(rpc::dsh_method_call(
                  &titles, url, "workspace.rename",
                  {{"workspaceId", json(projects()[0]["workspaceId"])}, {"title", "Mine"}}),
              zelqa::testing::Succeeds());
  ASSERT_THAT(restart_dsh(*services_), zelqa::testing::Succeeds());
  ASSERT_EQ(projects().size(), 1U) << projects().dump();
  EXPECT_EQ(projects()[0]["title"], "Mine");
}

}  // namespace
}  // namespace zelqa::agent::launch

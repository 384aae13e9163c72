// Personal compute through the agent, in the real program under the test
// display: the desktop with the GTK window shell and the embedded front end,
// signed in at the test hub with a real Secret Service, the sshd peer's
// account registered and selected as the user's server; the page starts the
// installed stand-in agent, which registers this build's executable as its
// SSH tool server. The hub's model plays the conversation of the fixture
// "scenarios/rnaseq_on_my_server.json"; the test acts as the user: it opens a
// conversation, types each message into the agent's composer and allows each
// tool call in the agent's page as it shows.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../managed_display.h"
#include "../signed_in_desktop.h"
#include "base/sha256.h"
#include "os/credential_store.h"
#include "os/environment.h"
#include "peers/model_scenario.h"
#include "peers/sshd_peer.h"
#include "remote/connection/server_registry.h"
#include "remote/connection/server_secrets.h"
#include "remote/execution/durable_execution.h"
#include "testing/run_process.h"
#include "testing/wait_limit.h"

namespace zelqa::desktop {
namespace {

namespace fs = std::filesystem;

// Polls `ready` at the pace the page is asked at, within `limit`.
bool wait_for(const std::function<bool()>& ready, std::chrono::milliseconds limit = zelqa::testing::kHangLimit) {
  return testing::eventually(ready, limit, std::chrono::milliseconds(500));
}

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kLinId = "9c5b94b1-35ad-49bb-b118-8e8fc24abf80";
constexpr char kServerId[] = "srv";
constexpr char kServerName[] = "peer";
// Where the whole road puts the user's sequencing data in the account's home.
constexpr char kDataFolder[] = "zelqa-e2e-rnaseq";
// "+" in the side bar, once per page.
constexpr const char* kNewConversationOnce =
    "(() => { if (window.__e2eNew) return; const add = document.querySelector("
    "'.chat-project-head > button.icon-btn'); if (add) { window.__e2eNew = true; add.click(); } "
    "})();";
// Every tool call that waits for the user, allowed as the user would.
constexpr const char* kAllowWaitingCalls =
    "document.querySelectorAll('[data-chat-flow-kind=tool-call][data-state=waiting] "
    "[data-approval=allow]:not([disabled])').forEach((button) => button.click());";

// The test checks that the results arrive whole, never the numbers in them
// (the workflow's own test does, on the full experiment): a twentieth of its
// reads runs every step.
constexpr char kReadPairs[] = "3000";

// A turn that prepares an environment or runs the analysis on the cluster
// waits for real tools; only a hang outlasts this.
constexpr std::chrono::seconds kRoadHangLimit{1500};



// A page script that writes `expression`'s value to "ui.log" under `tag`.
std::string report(const std::string& tag, const std::string& expression) {
  return "(() => { try { window.zelqa.invoke('client_log', {line: " + json(tag).dump() +
         " + ' ' + (" + expression + ")}); } catch (e) {} })();";
}

// The conversation as the agent's page shows it: the model's words, the
// tool calls with their states, the ends of the turns and any alert.
constexpr const char* kFlow =
    "JSON.stringify((() => { const items = [...document.querySelectorAll('[data-chat-flow-kind]')];"
    "  const kind = (name) => items.filter((item) => item.dataset.chatFlowKind === name);"
    "  return {assistant: kind('assistant-step').map((item) => item.innerText),"
    "          tools: kind('tool-call').map((item) => ({name: item.querySelector('.dsh-tool-head "
    "span:nth-child(2)')"
    "                   ?.textContent ?? '', state: item.dataset.state})),"
    "          tails: kind('turn-tail').map((item) => item.dataset.status),"
    "          alerts: [...document.querySelectorAll('.dsh-alert')].map((alert) => "
    "alert.textContent)}; })())";

// A script for the agent's page that types `message` into its composer and
// sends it, once per message.
std::string send_message(const std::string& message) {
  return "(() => { const message = " + json(message).dump() +
         "; if (window.__e2eSent === message) return; const editor = "
         "document.querySelector('[data-composer-card] "
         "[contenteditable=true]'); const button = document.querySelector('.dsh-send'); if "
         "(!editor || !button) "
         "return; editor.textContent = message; editor.dispatchEvent(new Event('input', {bubbles: "
         "true})); "
         "window.__e2eSent = message; button.disabled = false; button.click(); })();";
}

// Whether a file or folder below `root` is named `name` or a file there holds it.
bool found_below(const fs::path& root, const std::string& name) {
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
       it.increment(error)) {
    if (it->path().filename() == name) return true;
    if (it->is_regular_file(error) && read_text(it->path()).find(name) != std::string::npos)
      return true;
  }
  return false;
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

class PersonalComputeGui : public ::testing::Test {
 protected:
  // The first stretch runs in the first fixture account; the whole road in
  // the second, whose home the runner tests share (under their lock): its
  // program folder is removed before and after, and the account is given
  // the runtime with the micromamba stand-in, its sessions reaching the
  // one-machine Slurm cluster.
  void start(bool whole_road) {
    const json facts = testing::ssh_test_facts();
    ASSERT_TRUE(facts.is_object()) << "the ssh_accounts fixture has not run";
    account_ = facts["accounts"][whole_road ? 1 : 0];
    const std::string user = account_["user"];
    std::vector<std::string> session_environment;
    if (whole_road) {
      auto cluster = testing::slurm_cluster_environment();
      if (!cluster) GTEST_SKIP() << cluster.error().message;
      session_environment = std::move(*cluster);
      const fs::path home = account_["home"].get<std::string>();
      fs::remove_all(home / "zelqa");
      fs::remove_all(home / kDataFolder);
      clean_home_ = true;
      ASSERT_TRUE(testing::seed_micromamba_runtime(home, user));
    }
    auto peer = testing::SshdPeer::start(
        {.users = {user}, .session_environment = std::move(session_environment)});
    ASSERT_TRUE(peer) << peer.error().message;
    peer_ = std::move(*peer);
    auto scenario = peers::ModelScenario::load(
        testing::source_path("tests/desktop/personal_compute/scenarios/rnaseq_on_my_server.json"));
    ASSERT_TRUE(scenario) << scenario.error().message;
    scenario_ = std::move(*scenario);

    display_ = must(ManagedDisplay::start(), "a display of the test's own");
    os::set_env("DISPLAY", display_->name());
    // The server as the user registered and selected it in the servers pane:
    // in the account's registry, its password in the credential store.
    ASSERT_NO_FATAL_FAILURE(start_agent_desktop(dir_, kLinId, agent_, [&](SignedInDesktop& out) {
      const records::Host host = peer_->registered_host(kServerId, kServerName, account_["user"]);
      ASSERT_TRUE(remote::connection::save_ssh_hosts(out.profile, std::vector{host}));
      ASSERT_TRUE(remote::connection::store_ssh_secret(
          os::credential_store(), host.id,
          {.password = account_["password"], .private_key = "", .passphrase = ""}));
      out.hub->add_scenario(*scenario_);
    }));
    ui_log_ = agent_.logs / "ui.log";
  }

  void TearDown() override {
    if (peer_) peer_->stop();
    if (clean_home_) {
      const fs::path home = account_["home"].get<std::string>();
      std::error_code ignored;
      fs::remove_all(home / "zelqa", ignored);
      fs::remove_all(home / kDataFolder, ignored);
    }
    if (!agent_.profile.empty()) {
      testing::remove_remote_leftovers(
          account_["home"].get<std::string>(),
          remote::execution::execution_scope_dir(agent_.profile, {.server_id = kServerId})
              .filename()
              .string(),
          base::sha256_hex(agent_.profile.string()).substr(0, 12));
    }
  }

  Desktop& desktop() { return *agent_.desktop; }
  void ui(const std::string& script) { desktop().shell().evaluate_script("ui", script); }
  void dsh(const std::string& script) { desktop().shell().evaluate_script("dsh", script); }
  std::string trace() const { return read_text(agent_.logs / "trace.log"); }

  // The conversation as the agent's page shows it now.
  json flow() {
    // Both pages' spinners held still while the turns wait for the tools.
    ui(kHoldStill);
    dsh(kHoldStill);
    dsh(report("e2e-flow", kFlow));
    std::this_thread::sleep_for(200ms);
    return json::parse(last_reported(ui_log_, "e2e-flow"), nullptr, false);
  }

  // The page starts the agent by itself; the user adds a conversation, and
  // the agent's page settles on it.
  std::string open_conversation() {
    if (!wait_for([&] {
          const std::string text = trace();
          return text.find("page_load dsh Finished http://127.0.0.1:") != std::string::npos &&
                 text.find("layout_dsh finished visible=true") != std::string::npos;
        }))
      return "the chat view did not start and show the agent";
    const bool settled = wait_for([&] {
      ui(kNewConversationOnce);
      ui(report("e2e-active",
                "document.querySelector('.chat-conversation.is-active')?.dataset.session ?? ''"));
      dsh(report(
          "e2e-shown",
          "document.documentElement.dataset.ready === 'true' && "
          "document.querySelector('[data-composer-card] "
          "[contenteditable=true]') ? (JSON.parse(localStorage.getItem('dsh.sessions.current') || "
          "'null')?.sessionId ?? '') : ''"));
      const std::string active = last_reported(ui_log_, "e2e-active");
      return !active.empty() && active == last_reported(ui_log_, "e2e-shown");
    });
    return settled ? "" : "the agent's page did not settle on a new conversation";
  }

  // The user sends `message` and allows each tool call as it shows, until
  // the conversation's `turns`-th turn has ended; `seen` is the conversation
  // as the page then shows it.
  std::string run_turn(const std::string& message, std::size_t turns, json& seen,
                       std::chrono::seconds limit = zelqa::testing::kHangLimit) {
    const bool ended = wait_for(
        [&] {
          dsh(send_message(message));
          dsh(kAllowWaitingCalls);
          seen = flow();
          return seen.is_object() && seen["tails"].size() >= turns;
        },
        limit);
    if (!ended) return "the turn of \"" + message + "\" did not end: " + seen.dump();
    if (seen["tails"][turns - 1] != "done")
      return "the turn of \"" + message + "\" ended badly: " + seen.dump();
    return "";
  }

  // Runs the desktop while `user` acts on a thread of its own; answers the
  // desktop's exit code (1 when only a hang could have stopped the user).
  int walk(const std::function<void()>& user) {
    Driver driver(
        [&] {
          user();
          desktop().shell().exit(0);
          return true;
        },
        [&] { desktop().shell().exit(1); });
    const int exit_code = desktop().run();
    driver.finish();
    return exit_code;
  }

  // Runs `promise` (a call of the invoke bridge) in the front end's page as
  // its controls would, and answers its value, {"error": text} when it
  // failed, or null when it never settled.
  json page_call(const std::string& tag, const std::string& promise) {
    ui("(" + promise + ").then((answer) => window.zelqa.invoke('client_log', {line: '" + tag +
       " ' + JSON.stringify(answer ?? null)})).catch((e) => window.zelqa.invoke('client_log', "
       "{line: '" +
       tag + " ' + JSON.stringify({error: String(e)})}));");
    if (!wait_for([&] { return !last_reported(ui_log_, tag).empty(); })) return nullptr;
    return json::parse(last_reported(ui_log_, tag), nullptr, false);
  }

  void screenshot(const std::string& file_name) {
    if (auto shot = capture(display_->x(), {0, 0, kScreenWidth, kScreenHeight}))
      shot->save(file_name);
  }

  // The actions of the account's access log, in order.
  std::vector<std::string> access_actions() const {
    std::vector<std::string> actions;
    std::istringstream lines(read_text(agent_.logs / "account-access.jsonl"));
    for (std::string line; std::getline(lines, line);)
      actions.push_back(json::parse(line, nullptr, false).value("action", "?"));
    return actions;
  }

  // The first turn, as far as it can go today: servers, load and a durable
  // run, with what came back in the conversation; `failure` says where it
  // stopped, `seen` what the page showed.
  void first_stretch(std::string& failure, json& seen) {
    failure = open_conversation();
    if (failure.empty()) failure = run_turn(scenario_->prompt(), 1, seen);
    screenshot("personal_compute_first_stretch.png");
  }

  json account_;
  bool clean_home_ = false;
  std::unique_ptr<testing::SshdPeer> peer_;
  std::optional<peers::ModelScenario> scenario_;
  std::unique_ptr<ManagedDisplay> display_;
  testing::TempDir dir_;
  SignedInDesktop agent_;
  fs::path ui_log_;
};

// The user asks for the analysis; the agent lists the user's selected
// server, reads its load and checks it with a durable run, each call
// allowed by the user in the agent's page; the conversation shows the three
// calls done and the model's words carry the server's real name, cores and
// output, and the run's execution id, which the desktop's record of the run
// holds. The tool server checked the account for each call.
TEST_F(PersonalComputeGui, FirstStretchServersLoadAndADurableRun) {
  ASSERT_NO_FATAL_FAILURE(start(false));
  std::string failure;
  json seen;
  ASSERT_EQ(walk([&] { first_stretch(failure, seen); }), 0);
  ASSERT_EQ(failure, "") << "trace.log:\n" << trace() << "ui.log:\n" << read_text(ui_log_);

  ASSERT_TRUE(seen.is_object());
  EXPECT_EQ(seen["tails"], json::array({"done"})) << seen.dump();
  EXPECT_EQ(seen["alerts"], json::array()) << seen.dump();
  json names = json::array();
  for (const auto& tool : seen["tools"]) {
    names.push_back(tool["name"]);
    EXPECT_EQ(tool["state"], "done") << tool.dump();
  }
  EXPECT_EQ(names, json::array({"list_servers", "get_resources", "execute"}));
  ASSERT_FALSE(seen["assistant"].empty()) << seen.dump();
  const std::string last = seen["assistant"].back();
  EXPECT_EQ(last.find(peers::kScenarioBrokenPrefix), std::string::npos) << last;

  char hostname[256] = {};
  ASSERT_EQ(gethostname(hostname, sizeof hostname - 1), 0);
  const std::string cores =
      first_line(testing::run_process({"/usr/bin/getconf", "_NPROCESSORS_ONLN"}, {}).stdout_text);
  // The page lays the words out as Markdown: the line break may show as one.
  const std::regex said("服务器 peer（" + std::string(hostname) + "，" + cores +
                        " 核）检查完毕，执行编号 ([A-Za-z0-9_-]+)，输出：Linux " + cores +
                        " (no-slurm|slurm)\\s*要我在它上面准备 RNA-seq 流程吗？\\s*");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(last, match, said)) << last;
  EXPECT_TRUE(found_below(agent_.profile / "ssh-executions", match[1].str()))
      << "no record of the run " << match[1] << " in the account's ssh-executions";
  const auto actions = access_actions();
  for (const char* tool : {"list_servers", "get_resources", "execute"})
    EXPECT_NE(std::ranges::find(actions, tool), actions.end()) << tool;
}

// The whole road: after the first stretch the user asks for the analysis on
// the data in the account's home; the agent prepares the RNA-seq workflow
// and its plan, is refused when it tries to confirm the plan itself, and asks
// the user; the user confirms in the workflow page, the run goes through the
// one-machine Slurm cluster, and the results are listed in the conversation
// and saved to the desktop.
TEST_F(PersonalComputeGui, WholeRoadRnaSeqThroughSlurm) {
  ASSERT_NO_FATAL_FAILURE(start(true));
  if (IsSkipped()) return;
  // The user's sequencing data, made in the account's home as that account.
  const fs::path data = fs::path(account_["home"].get<std::string>()) / kDataFolder;
  const auto made = testing::run_process(
      {"runuser", "-u", account_["user"].get<std::string>(), "--", "python3",
       testing::source_path("tests/remote/workflows/rnaseq/make_rnaseq_data.py"), data.string(),
       "--pairs", kReadPairs});
  ASSERT_EQ(made.exit_code, 0) << made.stderr_text;

  std::string failure;
  json seen;
  json confirmed;
  json saved;
  const int exit_code = walk([&] {
    first_stretch(failure, seen);
    // The user registers the data folder on the server as a data source.
    if (failure.empty()) {
      const json registered = page_call(
          "e2e-registered",
          "window.zelqa.invoke('personal_compute', {id: 'srv', action: 'configure', body: "
          "{sources: {rnaseq_e2e: " +
              json(data.string()).dump() + "}}})");
      if (registered != json({{"saved", true}}))
        failure = "the data folder was not registered: " + registered.dump();
    }
    if (failure.empty())
      failure = run_turn("好的，用 ~/" + std::string(kDataFolder) + " 里的数据准备吧", 2, seen,
                         kRoadHangLimit);
    // The user confirms the plan in the workflow page: its control calls
    // `personal_compute` with the plan the page shows and the user's intent.
    if (failure.empty()) {
      confirmed = page_call(
          "e2e-confirmed",
          "window.zelqa.invoke('personal_compute', {id: 'srv', action: 'workflow_plans', body: {}})"
          ".then((rows) => { const row = rows.find((r) => r.digest !== '' && !r.confirmed);"
          "  return window.zelqa.invoke('personal_compute', {id: 'srv', action: 'workflow_confirm',"
          "    body: {id: row.plan.id, digest: row.digest,"
          "           intent: {source: 'user', executionRequested: true}}}); })");
      if (confirmed.is_null()) failure = "the workflow page's confirmation did not answer";
    }
    if (failure.empty()) failure = run_turn("我已在流程页面确认了计划", 3, seen, kRoadHangLimit);
    // The results, saved to the desktop as the results view saves them.
    if (failure.empty()) {
      saved = page_call(
          "e2e-saved",
          "window.zelqa.invoke('personal_compute', {id: 'srv', action: 'workflow_plans', body: {}})"
          ".then((rows) => window.zelqa.invoke('personal_compute', {id: 'srv', action: 'transfer',"
          "  body: {source: {job: rows.find((r) => r.confirmed).task.id}, target: null}}))");
      if (saved.is_null()) failure = "the results were not saved to the desktop";
    }
    screenshot("personal_compute_whole_road.png");
  });
  ASSERT_EQ(exit_code, 0);
  ASSERT_EQ(failure, "") << "trace.log:\n" << trace() << "ui.log:\n" << read_text(ui_log_);
  // Every result held what the scenario expects of it (among them the
  // refusal of the agent's own try to confirm the plan): else the model
  // would have said where it broke.
  for (const auto& text : seen["assistant"])
    EXPECT_EQ(text.get<std::string>().find(peers::kScenarioBrokenPrefix), std::string::npos)
        << text;
  EXPECT_FALSE(confirmed.contains("error")) << confirmed.dump();
  ASSERT_FALSE(saved.contains("error")) << saved.dump();
  EXPECT_EQ(seen["tails"], json::array({"done", "done", "done"})) << seen.dump();
  json names = json::array();
  for (const auto& tool : seen["tools"]) names.push_back(tool["name"]);
  // The agent's own confirmation was refused; the user's went through.
  EXPECT_NE(std::ranges::find(names, "workflow_confirm"), names.end()) << names.dump();
  const std::string last = seen["assistant"].back();
  EXPECT_TRUE(last.starts_with("分析完成，结果文件：")) << last;
  // The saved results arrived whole: each file the run's result record
  // lists is on the desktop with the size and digest recorded on the server.
  const fs::path folder = saved.value("path", "");
  ASSERT_TRUE(fs::is_directory(folder)) << saved.dump();
  EXPECT_EQ(folder.parent_path(), agent_.profile / "server-results");
  fs::path record;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (entry.path().filename() == "workflow-result.json") record = entry.path();
  ASSERT_FALSE(record.empty()) << "no workflow-result.json among the saved results";
  const json result = json::parse(read_text(record), nullptr, false);
  ASSERT_TRUE(result.is_object() && result["files"].is_array() && !result["files"].empty())
      << read_text(record);
  for (const auto& file : result["files"]) {
    SCOPED_TRACE(file.dump());
    const fs::path path = record.parent_path() / file["path"].get<std::string>();
    ASSERT_TRUE(fs::is_regular_file(path));
    EXPECT_EQ(fs::file_size(path), file["size"].get<std::uintmax_t>());
    EXPECT_EQ(base::sha256_hex(read_text(path)), file["sha256"]);
  }
}

}  // namespace
}  // namespace zelqa::desktop

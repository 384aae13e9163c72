// The analysis results window end to end in the real program: signed in at
// the test hub, the agent started by the chat view, the user adds and trusts
// the sshd peer on the servers page, a project and a conversation are made in
// the agent and the server is chosen for that conversation; a durable
// execution of the conversation runs on the server and is archived there.
// From the chat header the results window lists it among the server's
// results, the user opens it, walks its folders to the result file and saves
// it, and the file arrives on this computer with the bytes it has on the
// server.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "../managed_display.h"
#include "../signed_in_desktop.h"
#include "base/sha256.h"
#include "base/uuid.h"
#include "os/environment.h"
#include "os/memory_credential_store.h"
#include "peers/sshd_peer.h"
#include "remote/connection/server_registry.h"
#include "remote/connection/server_secrets.h"
#include "remote/connection/servers.h"
#include "remote/execution/durable_execution.h"
#include "remote/execution/execution_request.h"
#include "testing/files.h"
#include "testing/temp_dir.h"

// Last: it takes in Xlib's macros.
#include "../server_walk.h"

namespace zelqa::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kLinId = "3b0e7c55-2f4d-4a86-9d1e-5c7a8b9f0e21";
constexpr const char* kServerName = "sshd-peer";
constexpr const char* kContent = "ssh result\n";

// The walk: the server added and trusted, a project and a conversation made
// in the agent ('setup' waits for the test to choose the server for it and
// run the execution), then the results opened from the chat header, the
// archive `server.archive` opened and its file `server.result` saved.
std::string walk_script(const json& server) {
  return "(() => {" + walk_prelude(server) + R"JS(
  const status = q('[data-testid=servers-status]');
  const seen = {phase: e2e.phase, status: status ? status.textContent : '',
                failed: !!(status && status.classList.contains('notice-error'))};
  const invoke = (command, args) => window.zelqa.invoke(command, args);
  seen.sourceErrors = all('[data-archive-source] [data-testid=archive-source-error], [data-testid=archive-source-error]')
                          .map((notice) => notice.closest('[data-source]')?.dataset.source + ': ' + notice.textContent);
  const filesError = q('[data-testid=archive-files-error]');
  if (filesError) { seen.filesError = filesError.textContent; seen.failed = true; }
  seen.nodes = all('.archive-node').map((li) => li.dataset.path);
  try {
  switch (e2e.phase) {
)JS" + add_server_steps(/*after_agent_start=*/true) +
         R"JS(
    case 'connected': {
      const row = q('[data-testid=server-row]');
      if (status && status.classList.contains('notice-success') && row && row.dataset.state === 'selected')
        e2e.phase = 'project';
      break;
    }
    case 'project': {
      if (e2e.asking) break;
      e2e.asking = true;
      invoke('dsh_rpc', {method: 'workspace.create', payload: {path: server.folder}})
        .then((made) => {
          const id = (JSON.stringify(made).match(/workspace-[A-Za-z0-9_-]+/) || [])[0];
          if (!id) throw new Error('no workspace in ' + JSON.stringify(made));
          e2e.workspace = id;
          return invoke('dsh_new_session', {workspaceId: id});
        })
        .then((session) => { e2e.session = session; e2e.phase = 'setup'; })
        .catch((error) => { e2e.lastError = String(error); })
        .finally(() => { e2e.asking = false; });
      break;
    }
    case 'chat': {
      if (!q('main[data-pane=chat]')) { const nav = q('button[data-pane=chat]'); if (nav) nav.click(); break; }
      const open = q('.chat-results');
      if (open) { open.click(); e2e.phase = 'list'; }
      break;
    }
    case 'list': {
      seen.items = all('[data-archive]').map((item) => item.dataset.archive);
      const item = q('[data-archive="' + server.archive + '"]');
      if (item) { item.click(); e2e.phase = 'files'; }
      break;
    }
    case 'files': {
      const node = q('.archive-node[data-path="' + server.result + '"]');
      if (node) {
        node.querySelectorAll('button')[1].click();
        e2e.phase = 'saving';
        break;
      }
      // Down the folders that lead to the file.
      const folder = all('.archive-node').find((li) => server.result.startsWith(li.dataset.path.replace(/\/+$/, '') + '/'));
      const shown = q('.archive-folder span');
      if (folder && shown && shown.textContent !== '/' + folder.dataset.path)
        folder.querySelector('.archive-node-name').click();
      break;
    }
    case 'saving': {
      const failed = q('[data-testid=archive-save-error]');
      if (failed) { seen.saveError = failed.textContent; seen.failed = true; break; }
      const saved = q('[data-testid=archive-saved]');
      if (saved) { seen.savedPath = saved.closest('.saved-note').dataset.path; e2e.phase = 'done'; }
      break;
    }
  }
  } catch (error) {
    seen.error = String(error);
    seen.failed = true;
  }
  seen.phase = e2e.phase;
  seen.workspace = e2e.workspace || '';
  seen.session = e2e.session || '';
  seen.lastError = e2e.lastError || '';
  report(seen);
})();)JS";
}

TEST(ArchivePaneGui, ServerResultListedAndFileSaved) {
  const json facts = testing::ssh_test_facts();
  ASSERT_TRUE(facts.is_object()) << "the ssh_accounts fixture has not run";
  const json account = facts["accounts"][1];
  const std::string user = account["user"];
  const fs::path remote_home = account["home"].get<std::string>();
  const auto hidden = testing::hide_cluster_programs();
  ASSERT_TRUE(hidden) << hidden.error().message;
  fs::remove_all(remote_home / "zelqa");
  auto peer = must(testing::SshdPeer::start({.users = {user}}), "the sshd peer");
  auto display = must(ManagedDisplay::start(), "a display of the test's own");
  os::set_env("DISPLAY", display->name());

  testing::TempDir dir;
  const fs::path project = dir / "results-project";
  fs::create_directories(project);
  const std::string tag = "archive-" + base::new_uuid_text().substr(0, 8);
  const fs::path work = remote_home / (tag + "-work");
  const std::string result = "results/" + base::sha256_hex(work.string()).substr(0, 12) + "/found.txt";

  auto probe = std::make_shared<Probe>();
  SignedInDesktop agent;
  ASSERT_NO_FATAL_FAILURE(start_agent_desktop(dir, kLinId, agent, [&](SignedInDesktop& signed_in) {
    signed_in.context->table->add(
        "app_update",
        [probe](const command::CommandContext&, std::string, json body) -> base::Result<json> {
          probe->report(body);
          return json(nullptr);
        });
  }));
  const fs::path profile = agent.profile;
  json server = {{"name", kServerName},
                 {"host", peer->host()},
                 {"port", std::to_string(peer->port())},
                 {"user", user},
                 {"password", account["password"]},
                 {"folder", fs::canonical(project).string()},
                 {"archive", ""},
                 {"result", result}};

  // The conversation's server chosen and its execution run and archived on
  // it, as the agent's tools would do; the walk then goes on at 'chat'.
  std::string scope;
  std::string setup_failure;
  const auto set_up = [&](const std::string& session) -> std::optional<std::string> {
    const auto hosts = remote::connection::load_ssh_hosts(profile);
    if (!hosts) {
      setup_failure = "the servers could not be read: " + hosts.error().message;
      return std::nullopt;
    }
    std::string id;
    for (const auto& host : *hosts)
      if (host.name == kServerName) id = host.id;
    if (id.empty()) {
      setup_failure = "the added server is not listed";
      return std::nullopt;
    }
    testing::write_text(profile / "dsh-home" / "session-servers" / (session + ".json"),
                        json::array({json{{"id", id}, {"name", kServerName}}}).dump());
    os::MemoryCredentialStore store;
    if (!remote::connection::store_ssh_secret(store, id,
                                              {.password = account["password"], .private_key = "", .passphrase = ""})) {
      setup_failure = "the secret could not be kept";
      return std::nullopt;
    }
    remote::connection::Servers servers(remote::connection::ServersSetup{
        .home = profile,
        .node = ZELQA_SSH_NODE,
        .script = ZELQA_SSH_CLIENT,
        .store = &store,
        .account_refs = [] {
          return base::Result<account::HubAccountRefs>(
              account::HubAccountRefs{.account_ref = std::string(64, 'c'), .session_epoch = "e"});
        }});
    scope = remote::execution::execution_scope(profile.string(), {.server_id = id, .session_id = session});
    const auto ran = remote::execution::durable_execute(
        servers,
        {.scope = {.server_id = id, .session_id = session},
         .command = "mkdir -p " + work.string() + " && cd " + work.string() + " && printf 'ssh result\\n' > found.txt",
         .description = "archive window test",
         .execution_id = "e1",
         .wait_seconds = 110},
        {});
    if (!ran || (*ran)["state"] != "finished") {
      setup_failure = "the execution did not finish: " + (ran ? ran->dump() : ran.error().message);
      return std::nullopt;
    }
    const std::string archive = "ssh--" + scope + "--e1";
    server["archive"] = archive;
    return "(() => { const e2e = window.__e2e; if (e2e && e2e.phase === 'setup') {"
           " e2e.phase = 'chat'; } })();";
  };

  auto& desktop = agent.desktop;
  bool done = false;
  bool set = false;
  std::string last_phase;
  Driver driver(
      [&] {
        std::string script = walk_script(server);
        desktop->shell().evaluate_script("ui", script);
        const json seen = probe->seen();
        const std::string phase = seen.value("phase", "");
        if (phase != last_phase) {
          std::cerr << "page: " << phase << " " << seen.value("status", "") << seen.value("lastError", "") << "\n";
          last_phase = phase;
        }
        if (phase == "done") {
          done = true;
          desktop->shell().exit(0);
          return true;
        }
        if (seen.value("failed", false) || !setup_failure.empty()) {
          desktop->shell().exit(1);
          return true;
        }
        if (phase == "setup" && !set) {
          set = true;
          if (auto next = set_up(seen.value("session", ""))) desktop->shell().evaluate_script("ui", *next);
        }
        return false;
      },
      [&] { desktop->shell().exit(1); }, testing::kHangLimit * 2);
  const int code = desktop->run();
  const bool finished = driver.finish() && done;
  const json seen = probe->seen();
  const std::string saved = seen.value("savedPath", "");
  const std::string arrived = saved.empty() ? "" : testing::read_text(fs::path(saved) / result);
  desktop.reset();
  const std::string logs = agent_logs(agent);
  peer.reset();
  fs::remove_all(remote_home / "zelqa");
  fs::remove_all(work);
  if (!scope.empty()) testing::remove_remote_leftovers(remote_home, scope, tag);

  ASSERT_EQ(setup_failure, "");
  EXPECT_TRUE(finished) << "the walk stopped at " << seen.dump(2) << "\n" << logs;
  EXPECT_EQ(code, 0) << seen.dump(2);
  // The window listed the server's result of this conversation.
  EXPECT_EQ(seen.value("items", json::array()), json::array({server["archive"]})) << seen.dump(2);
  // The file came to this computer, under the account's folder, whole.
  ASSERT_NE(saved, "") << seen.dump(2);
  EXPECT_TRUE(fs::path(saved).string().starts_with((profile / "server-results").string())) << saved;
  EXPECT_EQ(arrived, kContent);
}

}  // namespace
}  // namespace zelqa::desktop

// The servers pane in the real program under the test display, against a
// real sshd: the user adds a server with a password, checks the host
// fingerprint the page shows, trusts it, and the page tests the sign-in and
// lets the agent use the server; then the page lists the server's home
// folder, with and without hidden files, and shows its load. A second walk
// opens the server's compute pages against the real workflow runner, which
// the program installs in the account on its first request. The desktop
// with the GTK window shell, the embedded front end, the command table wired
// as the program wires it, a real Secret Service, and the SSH client script
// this build installed, run by the program's Node (both linked beside the
// test program, where the program has its resource folder).
//
// The page is driven by a script the test evaluates every half second: it
// looks at what the page shows, takes the next step, and reports what it saw
// through the invoke bridge to a probe the test registers under
// "app_update", a command this build leaves unregistered.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../signed_in_desktop.h"
#include "desktop/application.h"
#include "os/environment.h"
#include "peers/sshd_peer.h"
#include "testing/files.h"
#include "testing/matchers.h"
#include "testing/run_process.h"
#include "testing/temp_dir.h"

// Last: it takes in the screen capture, whose Xlib macros clash with names above.
#include "../server_walk.h"

namespace zelqa::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kLinId = "3b241101-e2bb-4255-8caf-4136c566a962";

// The fingerprint that OpenSSH's own tool gives for a public key line.
std::string keygen_fingerprint(const testing::TempDir& folder, const std::string& key_line) {
  const auto file = folder / "host.pub";
  testing::write_text(file, key_line + "\n");
  const auto run = testing::run_process({"ssh-keygen", "-l", "-f", file.string()});
  std::istringstream words(run.stdout_text);
  std::string bits, fingerprint;
  words >> bits >> fingerprint;
  return fingerprint;
}

std::string home_of(const std::string& user) {
  const auto run = testing::run_process({"getent", "passwd", user});
  // name:x:uid:gid:gecos:home:shell
  std::string field;
  std::istringstream fields(run.stdout_text);
  for (int i = 0; i < 6 && std::getline(fields, field, ':'); ++i) {
  }
  return field;
}

// The files under `root` whose bytes hold `secret`.
std::string files_holding(const fs::path& root, const std::string& secret) {
  std::string found;
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    if (!it->is_regular_file(error)) continue;
    std::ifstream file(it->path(), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (bytes.find(secret) != std::string::npos) found += it->path().string() + "\n";
  }
  return found;
}

// One step of the user's walk through the pane, by what the page shows.
std::string walk_script(const json& server) {
  return "(() => {" + walk_prelude(server) +
         "  const status = q('[data-testid=servers-status]');"
         "  const seen = {phase: e2e.phase, status: status ? status.textContent : '',"
         "                failed: !!(status && status.classList.contains('notice-error'))};"
         "  switch (e2e.phase) {"
         "  " +
         add_server_steps() +
         "  "
         "    case 'connected': {"
         "      const row = q('[data-testid=server-row]');"
         "      seen.state = row ? row.dataset.state : '';"
         "      seen.rowFingerprint = row ? "
         "row.querySelector('[data-testid=server-fingerprint]').textContent : '';"
         "      if (status && status.classList.contains('notice-success') && seen.state === "
         "'selected') {"
         "        all('[data-testid=server-detail] [role=tab]')[1].click();"
         "        e2e.phase = 'files';"
         "      }"
         "      break;"
         "    }"
         "    case 'files': {"
         "      const error = q('[data-testid=file-error]');"
         "      if (error) seen.filesError = error.textContent;"
         "      if (!q('[data-testid=file-table]')) break;"
         "      seen.path = q('[data-testid=file-path]').textContent;"
         "      seen.names = all('[data-testid=file-row] .sv-file-label').map((name) => "
         "name.textContent);"
         "      q('.sv-files-options [role=switch]').click();"
         "      e2e.phase = 'hidden';"
         "      break;"
         "    }"
         "    case 'hidden': {"
         "      const names = all('[data-testid=file-row] .sv-file-label').map((name) => "
         "name.textContent);"
         "      if (!names.includes('.ssh')) break;"
         "      seen.hiddenNames = names;"
         "      all('[data-testid=server-detail] [role=tab]')[0].click();"
         "      e2e.phase = 'load';"
         "      break;"
         "    }"
         "    case 'load': {"
         "      const error = q('[data-testid=server-load-error]');"
         "      if (error) { seen.loadError = error.textContent; e2e.phase = 'done'; break; }"
         "      const hostname = q('[data-testid=server-load] .sv-load-hostname');"
         "      if (!hostname) break;"
         "      seen.hostname = hostname.textContent;"
         "      seen.cpu = q('[data-testid=load-cpu] .sv-tile-value').textContent;"
         "      seen.memory = q('[data-testid=load-memory] .sv-tile-detail').textContent;"
         "      seen.disks = all('[data-testid=load-disks] .sv-disk-mount').map((mount) => "
         "mount.textContent);"
         "      e2e.phase = 'done';"
         "      break;"
         "    }"
         "  }"
         "  seen.phase = e2e.phase;"
         "  report(seen);"
         "})();";
}

// Signed in at the test hub, the user adds the sshd peer's account with its
// password and lets the agent use it: the fingerprint shown is OpenSSH's own
// for the peer's key, the server ends selected and trusted, its home folder
// lists (with ".ssh" among the hidden files), its load shows this machine's
// name, and no file under the data home holds the password.
TEST(ServersPaneGui, AddTrustSelectListAndLoad) {
  const json facts = testing::ssh_test_facts();
  ASSERT_TRUE(facts.is_object()) << "the ssh_accounts fixture has not run";
  const json account = facts["accounts"][0];
  const std::string user = account["user"];
  const std::string password = account["password"];
  auto peer = must(testing::SshdPeer::start({.users = {user}}), "the sshd peer");

  testing::TempDir dir;
  SignedInDesktop signed_in;
  ASSERT_NO_FATAL_FAILURE(sign_in_lin(dir, kLinId, signed_in));

  const json server = {{"name", "sshd-peer"},
                       {"host", peer->host()},
                       {"port", std::to_string(peer->port())},
                       {"user", user},
                       {"password", password}};
  const std::string script = walk_script(server);
  Walked walked;
  ASSERT_NO_FATAL_FAILURE(walk_page(signed_in, {.script = script}, walked));
  const json& seen = walked.seen;
  const int exit_code = walked.exit_code;

  EXPECT_TRUE(walked.finished) << "the walk stopped at " << seen.dump(2);
  EXPECT_EQ(exit_code, 0);
  EXPECT_FALSE(seen.value("failed", false)) << seen.value("status", "");
  EXPECT_EQ(seen.value("defaultPort", ""), "22");
  const std::string expected = keygen_fingerprint(dir, peer->host_keys().at(0));
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(seen.value("fingerprint", ""), expected);
  EXPECT_EQ(seen.value("rowFingerprint", ""), expected);
  EXPECT_EQ(seen.value("state", ""), "selected");
  EXPECT_EQ(seen.value("path", ""), home_of(user)) << seen.value("filesError", "");
  EXPECT_TRUE(seen.contains("hiddenNames")) << "the hidden files never showed";
  char hostname[256] = {};
  ASSERT_EQ(gethostname(hostname, sizeof hostname - 1), 0);
  EXPECT_EQ(seen.value("hostname", ""), std::string(hostname)) << seen.value("loadError", "");
  EXPECT_NE(seen.value("cpu", ""), "");
  EXPECT_FALSE(seen.value("disks", json::array()).empty());

  // The registry as the program stored it: one server, trusted with the
  // peer's own key and selected.
  const auto& profile = signed_in.profile;
  const json hosts = json::parse(testing::read_text(profile / "ssh/hosts.json"), nullptr, false);
  ASSERT_TRUE(hosts.is_array()) << testing::read_text(profile / "ssh/hosts.json");
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0]["hostKey"], peer->host_keys().at(0));
  EXPECT_EQ(hosts[0]["fingerprint"], expected);
  EXPECT_EQ(hosts[0]["selected"], true);
  EXPECT_EQ(files_holding(dir.path(), password), "") << "the password is in the clear in these files";
}

// The compute walk: add the server as above, run its setup to the end (the
// runner's record of a fresh account, then its three stages), protect a
// folder (the field, the question, and the list the runner answers), decide
// two deletion requests the agent left pending (refuse one, accept the
// other), then open a task, follow its log and save its result file. The
// walk waits in each "shot-" phase for the test's screenshot, in "seed" for
// the requests the test leaves, in "submit" for the task and in "open-gate"
// until the test lets the task finish.
std::string compute_script(const json& server, const std::string& folder) {
  return "(() => {" + walk_prelude(server) + "  const folder = " + json(folder).dump() +
         ";"
         "  const status = q('[data-testid=servers-status]');"
         "  const seen = {phase: e2e.phase, status: status ? status.textContent : '',"
         "                failed: !!(status && status.classList.contains('notice-error'))};"
         "  const tab = (index) => all('[data-testid=server-detail] [role=tab]')[index].click();"
         "  const error = q('[data-testid=setup-error], [data-testid=protect-error], "
         "[data-testid=request-error], .field-error');"
         "  if (error) seen.error = error.textContent;"
         "  const row = (id) => q('[data-testid=pending-request][data-id=\"' + id + '\"]');"
         "  const doneNotice = () => { const n = q('[data-testid=requests-done]'); return n ? "
         "n.textContent : ''; };" +
         "  switch (e2e.phase) {" + add_server_steps() +
         "    case 'connected': {"
         "      if (status && status.classList.contains('notice-success')) { tab(2); e2e.phase = "
         "'setup'; }"
         "      break;"
         "    }"
         "    case 'setup': {"
         "      const view = q('[data-testid=setup-view]');"
         "      if (!view || !view.dataset.state) break;"
         "      seen.setupState = view.dataset.state;"
         "      const buttons = all('[data-testid=setup-view] .cp-foot button');"
         "      seen.setupButtons = buttons.map((b) => b.textContent);"
         "      const workspace = q('[data-testid=setup-view] .cp-workspace .st-mono');"
         "      seen.workspace = workspace ? workspace.textContent : '';"
         "      if (buttons.length !== 1) { seen.failed = true; break; }"
         "      buttons[0].click();"
         "      e2e.phase = 'setup-running';"
         "      break;"
         "    }"
         "    case 'setup-running': {"
         "      const view = q('[data-testid=setup-view]');"
         "      const state = view ? view.dataset.state : '';"
         "      const detail = q('[data-testid=setup-detail]');"
         "      seen.setupDetail = detail ? detail.textContent : '';"
         "      if (state === 'failed' || state === 'interrupted') { seen.setupEnd = state; "
         "seen.failed = true; "
         "break; }"
         "      if (state !== 'complete') break;"
         "      seen.setupEnd = state;"
         "      seen.setupMarks = all('[data-testid=setup-steps] li').map((li) => li.dataset.mark);"
         "      e2e.phase = 'shot-setup';"
         "      break;"
         "    }"
         "    case 'setup-seen': {"
         "      tab(3);"
         "      e2e.phase = 'protect';"
         "      break;"
         "    }"
         "    case 'protect': {"
         "      if (!q('[data-testid=protect-empty]')) break;"
         "      fill('protect-path', folder);"
         "      e2e.phase = 'ask';"
         "      break;"
         "    }"
         "    case 'ask': {"
         "      q('[data-testid=protect-form] button[type=submit]').click();"
         "      e2e.phase = 'confirm';"
         "      break;"
         "    }"
         "    case 'confirm': {"
         "      const asked = q('[data-testid=protect-confirm-path]');"
         "      if (!asked) { seen.failed = !!error; break; }"
         "      seen.asked = asked.textContent;"
         "      q('[data-testid=protect-confirm] .modal-actions .btn-primary').click();"
         "      e2e.phase = 'protected';"
         "      break;"
         "    }"
         "    case 'protected': {"
         "      const paths = all('[data-testid=protected-path-text]').map((p) => p.textContent);"
         "      if (paths.length === 0) { seen.failed = !!error; break; }"
         "      seen.protected = paths;"
         "      seen.done = q('[data-testid=protect-done]') ? "
         "q('[data-testid=protect-done]').textContent : '';"
         "      e2e.phase = 'shot-protection';"
         "      break;"
         "    }"
         "    case 'protection-seen': {"
         "      tab(4);"
         "      e2e.phase = 'seed';"
         "      break;"
         "    }"
         "    case 'requests': {"
         "      const ids = e2e.seeded;"
         "      if (!row(ids.refuse) || !row(ids.accept)) {"
         "        const refresh = q('[data-testid=requests-view] .cp-view-head button');"
         "        if (refresh && !e2e.refreshed) { refresh.click(); e2e.refreshed = true; }"
         "        break;"
         "      }"
         "      const paths = (id) => "
         "Array.from(row(id).querySelectorAll('[data-testid=request-paths] li'))"
         "        .map((li) => li.textContent);"
         "      seen.refusePaths = paths(ids.refuse);"
         "      seen.acceptPaths = paths(ids.accept);"
         "      e2e.phase = 'shot-requests';"
         "      break;"
         "    }"
         "    case 'requests-seen': {"
         "      row(e2e.seeded.refuse).querySelectorAll('.cp-request-actions button')[0].click();"
         "      e2e.phase = 'refusing';"
         "      break;"
         "    }"
         "    case 'refusing': {"
         "      if (error) { seen.failed = true; break; }"
         "      if (row(e2e.seeded.refuse) || !doneNotice()) break;"
         "      seen.refused = doneNotice();"
         "      seen.left = all('[data-testid=pending-request]').map((li) => li.dataset.id);"
         "      row(e2e.seeded.accept).querySelectorAll('.cp-request-actions button')[1].click();"
         "      e2e.phase = 'asked';"
         "      break;"
         "    }"
         "    case 'asked': {"
         "      const modal = q('[data-testid=request-confirm]');"
         "      if (!modal) break;"
         "      seen.confirmPaths = Array.from(modal.querySelectorAll('[data-testid=request-paths] "
         "li'))"
         "        .map((li) => li.textContent);"
         "      e2e.phase = 'shot-confirm';"
         "      break;"
         "    }"
         "    case 'confirm-seen': {"
         "      q('[data-testid=request-confirm] .modal-actions .btn-danger').click();"
         "      e2e.phase = 'accepting';"
         "      break;"
         "    }"
         "    case 'accepting': {"
         "      if (error) { seen.failed = true; break; }"
         "      if (row(e2e.seeded.accept) || !doneNotice()) break;"
         "      seen.accepted = doneNotice();"
         "      seen.remaining = all('[data-testid=pending-request]').length;"
         "      e2e.phase = 'shot-decided';"
         "      break;"
         "    }"
         "    case 'decided-seen': {"
         "      tab(5);"
         "      e2e.phase = 'submit';"
         "      break;"
         "    }"
         "    case 'submitting': {"
         "      if (e2e.submitError) { seen.submitError = e2e.submitError; seen.failed = true; }"
         "      break;"
         "    }"
         "    case 'tasks': {"
         "      const task = q('[data-testid=task-row][data-id=\"' + e2e.task + '\"] "
         ".cp-item-button');"
         "      if (!task) break;"
         "      task.click();"
         "      e2e.phase = 'log';"
         "      break;"
         "    }"
         "    case 'log': {"
         "      const detail = q('[data-testid=task-detail]');"
         "      const log = q('[data-testid=log-text]');"
         "      if (!detail || !log) break;"
         "      seen.taskState = detail.dataset.state;"
         "      if (!['queued', 'starting', 'running'].includes(detail.dataset.state)) { "
         "seen.failed = true; break; }"
         "      if (!log.textContent.includes('line one') || !q('[data-testid=log-following]')) "
         "break;"
         "      seen.followedLog = log.textContent;"
         "      e2e.phase = 'shot-log';"
         "      break;"
         "    }"
         "    case 'log-seen': {"
         "      e2e.phase = 'open-gate';"
         "      break;"
         "    }"
         "    case 'finishing': {"
         "      const detail = q('[data-testid=task-detail]');"
         "      const log = q('[data-testid=log-text]');"
         "      seen.taskState = detail ? detail.dataset.state : '';"
         "      if (['failed', 'cancelled', 'interrupted'].includes(seen.taskState)) {"
         "        const why = q('[data-testid=task-detail-text]');"
         "        seen.taskDetail = why ? why.textContent : ''; seen.failed = true; break;"
         "      }"
         "      const files = all('[data-testid=result-file]');"
         "      if (seen.taskState !== 'succeeded' || files.length === 0 || "
         "!log.textContent.includes('line two')) "
         "break;"
         "      seen.finalLog = log.textContent;"
         "      seen.following = !!q('[data-testid=log-following]');"
         "      seen.resultNames = files.map((f) => f.querySelector('.cp-file-name').textContent);"
         "      files.find((f) => f.querySelector('.cp-file-name').textContent === 'counts.tsv')"
         "        .querySelector('.cp-save').click();"
         "      e2e.phase = 'saving';"
         "      break;"
         "    }"
         "    case 'saving': {"
         "      const saved = q('[data-testid=result-saved]');"
         "      if (!saved) break;"
         "      saved.scrollIntoView({block: 'center'});"
         "      seen.saved = saved.textContent;"
         "      seen.savedKind = saved.classList.contains('notice-success') ? 'success' : 'error';"
         "      e2e.phase = 'shot-saved';"
         "      break;"
         "    }"
         "    case 'saved-seen': {"
         "      e2e.phase = 'done';"
         "      break;"
         "    }"
         "  }"
         "  seen.phase = e2e.phase;"
         "  report(seen);"
         "})();";
}

// Deletion requests as the runner of the earlier policy left them, pending
// until the user decides: one for each path, made by the installed runner's
// own snapshot and digest code, as the account. Answers their ids.
constexpr const char* kPendingDeletions = R"(
import json, runpy, sys, time, uuid
runner = runpy.run_path(sys.argv[1], run_name="kavrel_runner")
import server_delete, workspace_fs
ids = []
for path in sys.argv[2:]:
    request = {"id": str(uuid.uuid4()), "paths": [path], "snapshot": server_delete._snapshot(runner["R"], [path]),
               "warnings": [], "context": None, "created": time.time(), "state": "pending",
               "policy": "registered-paths-v1"}
    request["digest"] = workspace_fs.request_digest(request)
    server_delete._save(runner["R"], request)
    ids.append(request["id"])
print(json.dumps(ids))
)";

// The runner root of this machine in the account's home.
fs::path runner_root(const fs::path& home) {
  return home / "zelqa" / ".servers" / testing::runner_server_key();
}

json seed_pending_deletions(const fs::path& home, const std::string& user,
                            const std::vector<std::string>& paths) {
  fs::path runner;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(runner_root(home), error)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("runner-") && name.ends_with(".py")) runner = entry.path();
  }
  if (runner.empty()) return json();
  std::vector<std::string> argv = {"runuser",
                                   "-u",
                                   user,
                                   "--",
                                   "env",
                                   "-i",
                                   "HOME=" + home.string(),
                                   "PATH=/usr/bin:/bin",
                                   "LC_ALL=C.UTF-8",
                                   "/usr/bin/python3",
                                   "-B",
                                   "-c",
                                   kPendingDeletions,
                                   runner.string()};
  argv.insert(argv.end(), paths.begin(), paths.end());
  const auto run = testing::run_process(argv);
  if (run.exit_code != 0)
    std::cerr << "seeding the deletion requests failed: " << run.stderr_text << "\n";
  return json::parse(run.stdout_text, nullptr, false);
}

// The user's task, submitted as the page submits one: it writes a line to its
// log, waits while the gate file exists (bounded), writes another line and its
// result file.
constexpr const char* kTaskId = "e2e-log";

std::string submit_script(const std::string& server_id, const fs::path& gate) {
  const json spec = {{"id", kTaskId},
                     {"image", "host:direct"},
                     {"argv",
                      {"/bin/sh", "-c",
                       "echo 'line one'; n=0; while [ -e \"$1\" ] && [ $n -lt 3000 ]; do sleep "
                       "0.1; n=$((n+1)); done;"
                       " echo 'line two'; printf 'gene\\tcount\\nA\\t1\\n' > counts.tsv",
                       "sh", gate.string()}},
                     {"cpu", 1},
                     {"memoryMb", 256},
                     {"timeoutSeconds", 600}};
  const json request = {{"id", server_id}, {"action", "submit"}, {"body", spec}};
  return "(() => { const e2e = window.__e2e; if (!e2e || e2e.phase !== 'submit') return;"
         " e2e.phase = 'submitting'; e2e.task = " +
         json(kTaskId).dump() +
         ";"
         " window.zelqa.invoke('personal_compute', " +
         request.dump() +
         ").then("
         "  () => { e2e.phase = 'tasks'; },"
         "  (error) => { e2e.submitError = String((error && error.message) || "
         "JSON.stringify(error)); }); })();";
}

// The files named `name` below `root`, with their text.
std::string files_named(const fs::path& root, const std::string& name) {
  std::string found;
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
       it.increment(error))
    if (it->path().filename() == name)
      found += it->path().string() + ": " + testing::read_text(it->path());
  return found;
}

json deletion_request(const fs::path& home, const std::string& id) {
  return json::parse(testing::read_text(runner_root(home) / "delete-requests" / (id + ".json")),
                     nullptr, false);
}

// The second account of the SSH fixture, whose home the runner tests share
// (they hold a lock on it): the program's folder there is removed before and
// after, then given the runtime with the micromamba stand-in. A fresh
// account's setup reads "idle" with the workspace and offers to start; the
// setup runs through its three stages to "complete"; the folder the user
// protects is in the runner's list; of two pending deletion requests the
// refused one leaves its file and the accepted one moves its file away, each
// recorded as decided; a task submitted as the page submits one runs through
// the one-machine Slurm cluster, its log is followed while it runs and shows
// its end once it finished, and its result file saved from the page arrives
// whole on this computer.
TEST(ServersPaneGui, ComputePagesSetupAndProtection) {
  const json facts = testing::ssh_test_facts();
  ASSERT_TRUE(facts.is_object()) << "the ssh_accounts fixture has not run";
  const json account = facts["accounts"][1];
  const std::string user = account["user"];
  const fs::path home = home_of(user);
  fs::remove_all(home / "zelqa");
  const fs::path raw = home / "raw-reads";
  const fs::path old = home / "old-results";
  fs::remove_all(old);
  fs::create_directories(raw);
  const fs::path kept = old / "kept.tsv";
  const fs::path gone = old / "gone.tsv";
  testing::write_text(kept, "gene\tcount\nA\t1\n");
  testing::write_text(gone, "gene\tcount\nB\t2\n");
  for (const auto& path : {raw, old})
    ASSERT_EQ(testing::run_process({"chown", "-R", user + ":", path.string()}).exit_code, 0);
  must(testing::seed_micromamba_runtime(home, user), "the micromamba runtime");
  // The task runs through the one-machine Slurm cluster: this machine has
  // Slurm's clients, so without it the runner places no work at all.
  auto cluster = testing::slurm_cluster_environment();
  if (!cluster) GTEST_SKIP() << cluster.error().message;
  const fs::path gate = home / "e2e-task-gate";
  testing::write_text(gate, "");
  auto peer = must(testing::SshdPeer::start({.users = {user}, .session_environment = *cluster}),
                   "the sshd peer");

  testing::TempDir dir;
  SignedInDesktop signed_in;
  ASSERT_NO_FATAL_FAILURE(sign_in_lin(dir, kLinId, signed_in));
  const json server = {{"name", "runner-peer"},
                       {"host", peer->host()},
                       {"port", std::to_string(peer->port())},
                       {"user", user},
                       {"password", account["password"]}};
  json seeded;
  Walked walked;
  const Walk walk{.script = compute_script(server, raw.string()),
                  .shots = "servers_pane_compute_",
                  .hook = [&](const std::string& phase) -> std::optional<std::string> {
                    if (phase == "seed") {
                      if (seeded.is_null())
                        seeded = seed_pending_deletions(home, user, {kept.string(), gone.string()});
                      if (!seeded.is_array() || seeded.size() != 2) return std::nullopt;
                      const json ids = {{"refuse", seeded[0]}, {"accept", seeded[1]}};
                      return resume_script(phase, "requests", "e2e.seeded = " + ids.dump() + ";");
                    }
                    if (phase == "submit") {
                      const json hosts = json::parse(
                          testing::read_text(signed_in.profile / "ssh/hosts.json"), nullptr, false);
                      if (!hosts.is_array() || hosts.empty()) return std::nullopt;
                      return submit_script(hosts[0].value("id", ""), gate);
                    }
                    if (phase == "open-gate") {
                      fs::remove(gate);
                      return resume_script(phase, "finishing");
                    }
                    return std::nullopt;
                  }};
  ASSERT_NO_FATAL_FAILURE(walk_page(signed_in, walk, walked));
  const json& seen = walked.seen;
  const int exit_code = walked.exit_code;
  const bool kept_left = fs::exists(kept);
  const bool gone_left = fs::exists(gone);
  const std::string saved_text = seen.value("saved", "");
  const auto slash = saved_text.find('/');
  const std::string saved =
      slash == std::string::npos ? "" : files_named(saved_text.substr(slash), "counts.tsv");
  json refused, accepted;
  if (seeded.is_array() && seeded.size() == 2) {
    refused = deletion_request(home, seeded[0]);
    accepted = deletion_request(home, seeded[1]);
  }
  fs::remove_all(home / "zelqa");
  fs::remove_all(raw);
  fs::remove_all(old);
  fs::remove(gate);

  EXPECT_TRUE(walked.finished) << "the walk stopped at " << seen.dump(2);
  EXPECT_EQ(exit_code, 0);
  EXPECT_FALSE(seen.value("failed", false)) << seen.dump(2);
  EXPECT_EQ(seen.value("setupState", ""), "idle") << seen.dump(2);
  // One way on from there: starting the setup.
  EXPECT_EQ(seen.value("setupButtons", json::array()).size(), 1u) << seen.dump(2);
  EXPECT_EQ(seen.value("workspace", ""), (home / "zelqa" / "workspace").string());
  EXPECT_EQ(seen.value("setupEnd", ""), "complete") << seen.value("setupDetail", "");
  EXPECT_EQ(seen.value("setupMarks", json::array()), json({"done", "done", "done"}));
  EXPECT_EQ(seen.value("asked", ""), raw.string());
  EXPECT_EQ(seen.value("protected", json::array()), json::array({raw.string()}))
      << seen.value("error", "");
  EXPECT_THAT(seen.value("done", ""), ::testing::HasSubstr(raw.string()));

  ASSERT_TRUE(seeded.is_array() && seeded.size() == 2)
      << "no pending deletion requests were seeded";
  EXPECT_EQ(seen.value("refusePaths", json::array()), json::array({kept.string()}));
  EXPECT_EQ(seen.value("acceptPaths", json::array()), json::array({gone.string()}));
  EXPECT_EQ(seen.value("left", json::array()), json::array({seeded[1]}));
  EXPECT_EQ(seen.value("confirmPaths", json::array()), json::array({gone.string()}));
  EXPECT_NE(seen.value("refused", ""), "");
  EXPECT_NE(seen.value("accepted", ""), "");
  EXPECT_EQ(seen.value("remaining", -1), 0);
  EXPECT_TRUE(kept_left) << "the refused request deleted its file";
  EXPECT_FALSE(gone_left) << "the accepted request left its file";
  EXPECT_EQ(refused.value("state", ""), "rejected") << refused.dump(2);
  EXPECT_EQ(accepted.value("state", ""), "complete") << accepted.dump(2);

  // The log followed the running task and then showed its end; its result
  // file came to this computer whole.
  EXPECT_THAT(seen.value("followedLog", ""), ::testing::HasSubstr("line one"));
  EXPECT_THAT(seen.value("followedLog", ""), ::testing::Not(::testing::HasSubstr("line two")));
  EXPECT_THAT(seen.value("finalLog", ""), ::testing::HasSubstr("line two"));
  EXPECT_FALSE(seen.value("following", true));
  EXPECT_THAT(seen.value("resultNames", json::array()), ::testing::Contains("counts.tsv"));
  EXPECT_EQ(seen.value("savedKind", ""), "success") << saved_text;
  EXPECT_THAT(saved, ::testing::EndsWith("/counts.tsv: gene\tcount\nA\t1\n")) << saved_text;
}

}  // namespace
}  // namespace zelqa::desktop

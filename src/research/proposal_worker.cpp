/*
 * Turns one request for proposal material into one run of a Node process, and that process's
 * output into a JSON result or an error text. The request is checked and completed first, so a bad
 * page or an unknown server fails before anything is spawned. The process is then put in a
 * kill-on-close job, one thread reads its output while another writes the request, and the calling
 * thread polls for its end or the time limit. The answer rests on the output; the exit code is not
 * looked at.
 */
#include "research/proposal_worker.h"

#include <future>
#include <system_error>
#include <thread>
#include <utility>

#include "app/local_path.h"
#include "app/runtime_locations.h"
#include "base/json_fields.h"
#include "base/json_strict.h"
#include "os/child_output.h"
#include "os/credential_store.h"
#include "os/kill_on_close_job.h"
#include "os/process.h"
#include "os/process_tree.h"
#include "remote/connection/server_registry.h"
#include "remote/connection/ssh_connection.h"
#include "research/proposal_document.h"

namespace zelqa::research {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The digest becomes part of a file name under "sources", so the fixed length and the hex alphabet
// keep separators and dots out of that path.
bool is_hex_digest(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// The members that only some actions carry.
base::Result<void> add_action_members(const ProposalWorkerSetup& setup, const fs::path& root,
                                      const fs::path& folder, std::string_view action,
                                      const json& body, json& request) {
  // "collect" matches no branch here and goes out with the common members as they are.
  if (action == "portal") {
    request["browserRuntime"] = app::path_to_text(setup.browser_runtime);
  } else if (action == "remote") {
    const std::string* server_id = base::member_text(body, "serverId");
    if (server_id == nullptr) return base::fail("请选择服务器");
    TRY_ASSIGN(const auto hosts, remote::connection::load_ssh_hosts(root));
    const records::Host* host = remote::connection::find_record_by_key(hosts, *server_id);
    if (host == nullptr) return base::fail("服务器不存在");
    // A setup without a store of its own falls back to the program's credential store.
    os::CredentialStore& store = setup.store != nullptr ? *setup.store : os::credential_store();
    TRY_ASSIGN(request["connection"], remote::connection::ssh_connection_for(store, root, *server_id));
    request["serverName"] = host->name;
    request["sshRuntime"] = app::path_to_text(setup.ssh_runtime);
  } else if (action == "preview") {
    const std::string* digest = base::member_text(body, "digest");
    if (digest == nullptr || !is_hex_digest(*digest)) return base::fail("来源无效");
    const auto page = base::json_integer<std::int64_t>(base::member_or_null(body, "page"));
    if (!page || *page < 1) return base::fail("页码无效");
    // The page is checked against the stored proposal, not against what the caller claims: with a
    // stored `pageCount` of 12, page 12 passes and page 13 is refused.
    TRY_ASSIGN(const json stored, read_proposal(folder));
    const json materials = stored.is_object() ? base::member_or_null(stored, "materials") : json();
    if (!find_material_page(materials, *digest, *page))
      return base::fail("请先保存该材料并选择有效页码");
    TRY(proposal_dir_check(folder / "sources" / (*digest + ".bin")));
  }
  return base::ok();
}

// The worker's whole output as the action's answer.
base::Result<json> worker_answer(const std::string& output) {
  auto value = base::parse_json_strict(output);
  if (!value) return base::fail(std::string(kWorkerInvalidText));
  // Valid JSON that is not an object counts as a success with a null answer, while text that does
  // not parse is a failure.
  if (!value->is_object()) return json(nullptr);
  // An `error` text wins over a `result` that stands beside it.
  if (const std::string* error = base::member_text(*value, "error")) return base::fail(*error);
  return base::member_or_null(*value, "result");
}

}  // namespace

ProposalWorkerLimits proposal_worker_limits(std::string_view action) {
  using std::chrono::seconds;
  if (action == "portal") return {8'000'000, seconds(1200)};
  if (action == "preview") return {4'200'000, seconds(200)};
  // An action without a row of its own gets these limits too.
  return {2'000'000, seconds(200)};
}

ProposalWorkerSetup ProposalWorkerSetup::of_this_program() {
  ProposalWorkerSetup setup;
  setup.node = app::node_exe_path();
  setup.worker_script = app::runtime_component_dir("proposal/worker.mjs");
  setup.browser_runtime = app::runtime_component_dir("browser");
  setup.ssh_runtime = app::runtime_component_dir("ssh");
  return setup;
}

// The digest is compared exactly, so upper and lower case differ here although `is_hex_digest`
// takes both. An entry with too few pages does not end the search: with the same digest stored at
// 3 and then at 7 pages, page 5 is found at the second entry.
bool find_material_page(const json& materials, std::string_view digest, std::int64_t page) {
  if (!materials.is_array()) return false;
  for (const json& material : materials) {
    if (!material.is_object()) continue;
    const std::string* stored = base::member_text(material, "digest");
    if (stored == nullptr || *stored != digest) continue;
    const auto pages = base::json_integer<std::int64_t>(base::member_or_null(material, "pageCount"));
    if (pages && *pages >= page) return true;
  }
  return false;
}

// A missing "document-env" sets `error` and gives no Python rather than a failure. Directory order
// is not specified, so with several usable environments the one taken is not fixed.
std::optional<fs::path> document_env_python(const fs::path& root) {
  std::error_code error;
  for (fs::directory_iterator entries(root / "document-env", error), end; !error && entries != end;
       entries.increment(error)) {
    if (!app::path_to_text(entries->path().filename()).starts_with("venv-")) continue;
    const fs::path python = app::venv_python_path(entries->path());
    // Kept apart from `error`, so that one unreadable environment does not end the search.
    std::error_code status_error;
    if (fs::is_regular_file(fs::status(python, status_error))) return python;
  }
  return std::nullopt;
}

base::Result<json> run_proposal_worker(const ProposalWorkerSetup& setup, const fs::path& root,
                                       const fs::path& folder, std::string_view action,
                                       const json& body) {
  // Checked ahead of the spawn, so a refused path starts no process.
  if (const std::string* file = base::member_text(body, "file")) TRY(app::validate_local_path(*file));
  json request = {{"action", action},
                  {"body", body},
                  {"directory", app::path_to_text(folder / "sources")},
                  {"python", nullptr}};
  // `python` stays null when no environment is found; the run still goes ahead.
  if (auto python = document_env_python(root)) request["python"] = app::path_to_text(*python);
  TRY(add_action_members(setup, root, folder, action, body, request));

  const ProposalWorkerLimits limits = proposal_worker_limits(action);
  const auto time_limit = setup.time_limit.value_or(limits.time);
  os::SpawnOptions options;
  options.argv = {setup.node.string(), setup.worker_script.string()};
  options.stdin_mode = os::StdioMode::piped;
  options.stdout_mode = os::StdioMode::piped;
  // Nothing here would drain a stderr pipe, and a full one could block the worker.
  options.stderr_mode = os::StdioMode::null;
  // Below a holder, what the worker started ends with it even when it left
  // the worker's process group and session: a job that finds it only
  // through the worker's tree would lose it once the worker had ended.
  options.end_descendants_with_it = true;
  auto spawned = os::spawn(options);
  if (!spawned) return base::fail(std::string(kWorkerStartText));
  os::Child child = std::move(*spawned);
  auto assigned = os::assign_kill_on_close_job(child);
  if (!assigned) {
    // Without the job the run is given up: the worker is killed, then waited for so that its
    // process entry is released.
    static_cast<void>(child.kill());
    static_cast<void>(child.wait());
    return base::fail(std::string(kWorkerJobText));
  }
  // Closed whenever this run ends, which ends whatever the worker left.
  os::KillOnCloseJob job = std::move(*assigned);

  os::UniqueFd input = child.take_stdin();
  if (!input) return base::fail(std::string(kWorkerWriteText));
  os::UniqueFd output = child.take_stdout();
  if (!output) return base::fail(std::string(kWorkerPipeText));
  // Read before the request is written: a worker that answers before it has
  // read a long request never blocks on a full pipe, and a worker that reads
  // nothing cannot hold this thread past the time limit.
  auto reader = os::start_on_thread([output = std::move(output), cap = limits.output_bytes + 1]() mutable {
    return os::read_capped_bytes(std::move(output), cap, os::report_read_errors);
  });
  // Closing the pipe after the last byte tells the worker that the request is complete.
  auto writer = os::start_on_thread([input = std::move(input), bytes = request.dump()]() mutable {
    return os::write_all_then_close(std::move(input), std::move(bytes));
  });

  const auto started = std::chrono::steady_clock::now();
  for (;;) {
    // The end is asked for before the clock is looked at, so a worker that finished during the
    // last sleep is answered and not reported as timed out.
    auto ended = child.try_wait();
    if (!ended) return base::fail(std::string(kWorkerWaitText));
    if (*ended) {
      // What the worker started may still hold its output open: it ends now.
      job.close();
      auto read = reader.get();
      if (!read) return base::fail(std::string(kWorkerReadText));
      // The reader's cap is one byte above the limit, which tells a full answer from an excessive
      // one: 2,000,000 bytes pass for "collect", 2,000,001 do not.
      if (read->size() > limits.output_bytes) return base::fail(std::string(kWorkerTooMuchText));
      // A failed write refuses the run even though the output was read.
      if (!writer.get()) return base::fail(std::string(kWorkerWriteText));
      return worker_answer(*read);
    }
    if (std::chrono::steady_clock::now() - started > time_limit) {
      // The tree goes first, while the worker's pid still leads to its descendants; after the wait
      // that pid may belong to another process.
      static_cast<void>(os::kill_process_tree(child.pid()));
      static_cast<void>(child.kill());
      static_cast<void>(child.wait());
      return base::fail(std::string(kWorkerTimeoutText));
    }
    std::this_thread::sleep_for(setup.poll);
  }
}

}  // namespace zelqa::research

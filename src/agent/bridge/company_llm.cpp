/*
 * Keeps at most one bridge process per slot, a Node script reached over loopback HTTP with a
 * random token. A caller first passes the hub access check, then gets the running bridge or a new
 * one from `reuse_or_start`, which holds the slot's mutex throughout. A new bridge gets its start
 * record through stdin and reports its port on stdout; it enters the slot only once that port is
 * known. Stops are counted, so that a preload asked for before a stop does not start a bridge
 * after it.
 */
#include "agent/bridge/company_llm.h"

#include <array>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "account/access_check.h"
#include "account/account_home.h"
#include "app/runtime_locations.h"
#include "app/trace_log.h"
#include "base/json_strict.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "net/http_client.h"
#include "os/pipe_io.h"
#include "os/platform_paths.h"

namespace zelqa::agent::bridge {
namespace {

using nlohmann::json;

// Killing may fail because the child has already exited; the wait still collects its exit status,
// so no zombie is left.
void end_process(os::Child& child) {
  static_cast<void>(child.kill());
  static_cast<void>(child.wait());
}

// The start record's text, or nothing when a path is no Unicode text.
std::optional<std::string> start_record(const app::AppPaths& paths, const std::filesystem::path& executable,
                                        const std::string& app_version, const std::string& token) {
  const std::string home = account::account_home_dir().string();
  const std::string exe = executable.string();
  const std::string root = paths.root.string();
  // Checked first because `dump` throws on text that is not valid UTF-8.
  for (const std::string* text : {&home, &exe, &root}) {
    if (!base::is_valid_utf8(*text)) return std::nullopt;
  }
  const json record{{"accountHome", home}, {"appVersion", app_version}, {"executable", exe}, {"key", token},
                    {"root", root}};
  // Without indentation `dump` writes no line breaks and escapes those inside strings, so the
  // newline marks the end of the record.
  return record.dump() + "\n";
}

}  // namespace

CompanyLlmSettings CompanyLlmSettings::of_this_program() {
  const auto locations = app::RuntimeLocations::of_this_program();
  CompanyLlmSettings settings;
  settings.node = locations.node_exe_path();
  settings.script = locations.component_dir("scripts") / "company-llm.mjs";
  settings.app_version = ZELQA_APP_VERSION;
  return settings;
}

CompanyLlmEvents company_llm_app_events(std::function<void()> wake_recovery,
                                        std::function<shell::WindowShell*()> window_shell) {
  CompanyLlmEvents events;
  events.wake_recovery = std::move(wake_recovery);
  // The shell is asked for at each event, not once here, so a window may come later or go away;
  // while there is none the event is dropped.
  events.emit_event = [window_shell = std::move(window_shell)](const json& payload) {
    if (auto* shell = window_shell()) shell->emit(shell::kAllViews, "event", payload);
  };
  return events;
}

CompanyLlmSlot::~CompanyLlmSlot() { stop_company_llm(*this); }

// Waits for a start in progress. The id is still given after the child has exited by itself, until
// the next start or stop clears the slot.
std::optional<pid_t> CompanyLlmSlot::process_id() {
  std::lock_guard lock(mutex_);
  if (!process_) return std::nullopt;
  return process_->child.pid();
}

base::Result<CompanyLlm> ensure_company_llm(CompanyLlmSlot& slot, account::AccountContext& context,
                                            const app::AppPaths& paths, const CompanyLlmEvents& events) {
  TRY(account::ensure_hub_access(context, paths.root, ""));
  TRY_ASSIGN(std::optional<CompanyLlm> bridge, slot.reuse_or_start(paths, events, std::nullopt));
  ZELQA_ASSERT(bridge.has_value(), "a start that no stop can cancel answers a bridge");
  return std::move(*bridge);
}

base::Result<std::optional<CompanyLlm>> preload_company_llm(CompanyLlmSlot& slot, account::AccountContext& context,
                                                            const app::AppPaths& paths, const CompanyLlmEvents& events,
                                                            std::uint64_t stops_seen) {
  // A stop while the check ran is seen under the lock below.
  TRY(account::ensure_hub_access(context, paths.root, ""));
  TRY_ASSIGN(std::optional<CompanyLlm> bridge, slot.reuse_or_start(paths, events, stops_seen));
  // The agent's start asks for the modes first: asked once now, the bridge's
  // road to the hub is warm by then. Its answer is the start's to judge.
  if (bridge) static_cast<void>(company_llm_modes(slot));
  return bridge;
}

void preload_company_llm_in_background(std::shared_ptr<CompanyLlmSlot> slot,
                                       std::shared_ptr<account::AccountContext> context, app::AppPaths paths,
                                       CompanyLlmEvents events,
                                       const std::function<void(std::move_only_function<void()>)>& run) {
  // Read before the work is handed over, so a stop that comes while it is queued also counts: with
  // 2 read here and one stop since, the start finds 3 and answers nothing.
  const std::uint64_t stops_seen = slot->stop_count();
  // The task owns shares of the slot and the context, so both outlive the caller if need be.
  run([slot = std::move(slot), context = std::move(context), paths = std::move(paths), events = std::move(events),
       stops_seen] {
    auto started = preload_company_llm(*slot, *context, paths, events, stops_seen);
    if (!started) app::trace_log(paths.logs, "company-llm preload failed: " + started.error().message);
  });
}

base::Result<std::optional<CompanyLlm>> CompanyLlmSlot::reuse_or_start(
    const app::AppPaths& paths, const CompanyLlmEvents& events, std::optional<std::uint64_t> unless_stopped_since) {
  // Held through the whole start, including the wait for the port: a second caller waits and then
  // reuses the bridge instead of starting another.
  std::lock_guard lock(mutex_);
  if (unless_stopped_since && stops_.load() != *unless_stopped_since) return std::optional<CompanyLlm>();
  if (process_) {
    auto status = process_->child.try_wait();
    // The bridge looks up the session of the folder it was started for: one
    // for another account never serves this one.
    if (status && !status->has_value() && process_->root == paths.root)
      return std::optional(CompanyLlm{process_->url, process_->token});
    // Reached when the child has exited, its state cannot be read, or it serves another root. The
    // old process is ended before its successor starts.
    end_process(process_->child);
    process_.reset();
  }

  const CompanyLlmSettings& settings = settings_;
  std::string token = base::new_uuid_text();
  os::SpawnOptions options;
  // The token is left out of the arguments, which other processes can list, and travels in the
  // start record instead.
  options.argv = {settings.node.string(), settings.script.string()};
  options.env.emplace("NODE_OPTIONS", std::nullopt);
  options.stdin_mode = os::StdioMode::piped;
  options.stdout_mode = os::StdioMode::piped;
  options.stderr_mode = os::StdioMode::null;
  // The session lookups the bridge runs end with it.
  options.end_descendants_with_it = true;
  auto spawned = os::spawn(options);
  if (!spawned) return base::fail(std::string(kCompanyLlmSpawnFailedText));
  os::Child child = std::move(*spawned);

  auto executable = settings.executable ? base::Result<std::filesystem::path>(*settings.executable)
                                        : os::current_executable_path();
  std::optional<std::string> record;
  if (executable) record = start_record(paths, *executable, settings.app_version, token);
  if (!record) {
    // The child is already running at this point and not yet in the slot, so each failure from
    // here on must end it itself.
    end_process(child);
    return base::fail(std::string(kCompanyLlmNoExecutableText));
  }
  os::UniqueFd stdin_pipe = child.take_stdin();
  if (!os::write_all(stdin_pipe.get(), *record)) {
    end_process(child);
    return base::fail(std::string(kCompanyLlmRecordFailedText));
  }

  auto [sender, receiver] = os::make_channel<std::string>();
  // The detached thread owns the stdout pipe, the sender and a copy of the events, so it needs
  // nothing of this call after the return.
  std::thread(company_llm_worker, child.take_stdout(), std::move(sender), events).detach();
  // No line within `port_wait` and a line without a usable port both end as a failed start.
  const auto line = receiver.recv_for(settings.port_wait);
  receiver.close();
  const auto port = line ? company_llm_port(*line) : std::nullopt;
  if (!port) {
    end_process(child);
    return base::fail(std::string(kCompanyLlmStartFailedText));
  }

  CompanyLlm bridge{fmt::format("http://127.0.0.1:{}/v1", *port), std::move(token)};
  // The stdin pipe is kept with the process, since closing it would show the bridge the end of its
  // input. A start that failed earlier leaves the slot empty, so the next call tries afresh.
  process_.emplace(CompanyLlmProcess{std::move(child), std::move(stdin_pipe), bridge.url, bridge.token, paths.root});
  return std::optional(std::move(bridge));
}

base::Result<json> company_llm_modes(CompanyLlmSlot& slot) {
  CompanyLlm bridge;
  {
    // Only the address and token are copied under the lock. The request runs without it, so a stop
    // need not wait for the timeout; a bridge stopped meanwhile makes the request fail.
    std::lock_guard lock(slot.mutex_);
    if (!slot.process_) return base::fail(std::string(kCompanyLlmNotRunningText));
    bridge = CompanyLlm{slot.process_->url, slot.process_->token};
  }
  net::HttpRequest request;
  request.url = bridge.url + "/modes";
  request.headers = {{"Authorization", "Bearer " + bridge.token}};
  request.total_timeout = slot.settings_.modes_timeout;
  // The address is on this machine, so a proxy has no part in it, and without redirects the token
  // goes to no other address.
  request.use_proxy = false;
  request.follow_redirects = false;
  auto response = net::http_send(request);
  if (!response || response->status < 200 || response->status > 299) return base::fail(std::string(kCompanyLlmModesFailedText));
  auto parsed = base::parse_json_strict(response->body);
  if (!parsed) return base::fail(std::string(kCompanyLlmModesInvalidText));
  return std::move(*parsed);
}

void stop_company_llm(CompanyLlmSlot& slot) {
  // Counted before the lock: a start ahead of need that waits for the lock
  // behind this stop starts nothing.
  slot.stops_.fetch_add(1);
  // Declared before the lock and so destroyed after it is released. The child is still ended under
  // the lock, which keeps a waiting start from running beside the old bridge.
  std::optional<CompanyLlmProcess> process;
  std::lock_guard lock(slot.mutex_);
  process.swap(slot.process_);
  if (process) end_process(process->child);
}

}  // namespace zelqa::agent::bridge

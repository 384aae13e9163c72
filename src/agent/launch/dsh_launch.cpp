/*
 * Starts the agent's process and waits until its status leaves "starting". dsh_launch runs the
 * steps in a fixed order under the runtime's launch lock: installation check, agent files, command
 * line and environment, spawn, job, watching threads, readiness wait. The runtime's status is the
 * state they share: the steps write it and emit it through the shell, and the watching threads end
 * the wait by changing it. Before the process is handed to the watchers, a failure only needs an
 * "error" status and, once spawned, a kill on the spot; afterwards the teardown goes through
 * dsh_kill_tree.
 */
#include "agent/launch/dsh_launch.h"

#include <fmt/format.h>

#include <limits>
#include <mutex>
#include <system_error>

#include "account/account_home.h"
#include "agent/launch/dsh_presets.h"
#include "agent/launch/dsh_stop.h"
#include "agent/launch/dsh_watch.h"
#include "agent/launch/launch_preparation.h"
#include "app/local_path.h"
#include "app/tool_connections.h"
#include "base/uuid.h"
#include "os/environment.h"
#include "os/platform_paths.h"

namespace zelqa::agent::launch {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kStarting = "starting";
constexpr std::string_view kRunning = "running";
constexpr std::string_view kError = "error";
constexpr std::string_view kCompanyLlmUrlName = "ZELQA_COMPANY_LLM_URL";
constexpr std::chrono::milliseconds kProgressInterval{500};
constexpr std::chrono::milliseconds kEstimateAfter{2000};
constexpr std::uint64_t kEstimateAfterFiles = 10;

std::string text_of(const std::filesystem::path& path) { return app::path_to_text(path); }

std::uint64_t whole_ms(base::Clock::Duration duration) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  // A negative duration counts as 0, since the cast to an unsigned type would turn -1 into a huge
  // number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

bool path_exists(const std::filesystem::path& path) {
  std::error_code error;
  // The error_code overload does not throw; a path that cannot be examined counts as absent.
  return std::filesystem::exists(path, error);
}

// Failure (F): a fresh "error" status with the text, emitted and answered.
records::DshStatus fail_launch(DshRuntime& runtime, shell::WindowShell& shell, std::string error) {
  runtime.replace_status(
      records::DshStatus{.state = std::string(kError), .error = std::move(error)});
  emit_dsh_status(runtime, shell);
  return runtime.status();
}

void set_phase(DshRuntime& runtime, shell::WindowShell& shell, std::string_view phase,
               base::Clock::MonotonicTime started) {
  // The state stays as it is, but the progress is replaced whole, so the file counts and the
  // estimate of the "verifying" phase do not linger in the next phase.
  runtime.update_status([&](records::DshStatus& status) {
    status.progress = records::DshProgress{.phase = std::string(phase), .started = started};
  });
  emit_dsh_status(runtime, shell);
}

// Answers the first entry of that name. An entry with an empty value is found too, so a caller has
// to test for both none and empty.
std::optional<std::string> extra_value(const DshLaunch& launch, std::string_view name) {
  for (const auto& [each, value] : launch.extra_env) {
    if (each == name) return value;
  }
  return std::nullopt;
}

// A function in the options takes the place of the lookup of the running program. A failure is not
// fatal: the launch goes on, and ZELQA_AUTH_EXECUTABLE becomes an empty string.
std::optional<std::filesystem::path> this_executable(const DshLaunchOptions& options) {
  auto found = options.executable ? options.executable() : os::current_executable_path();
  if (!found) return std::nullopt;
  return std::move(*found);
}

// The recovery bootstrap of the command line, when the file exists.
std::optional<std::filesystem::path> recovery_bootstrap(const std::filesystem::path& modules) {
  auto bootstrap = modules / "@kavrel" / "auto-recovery" / "bootstrap.cjs";
  if (!path_exists(bootstrap)) return std::nullopt;
  return bootstrap;
}

// Step 7: the files the agent reads at its start. Fails only with the
// provider entry's text.
base::Result<std::string> prepare_agent_files(
    const DshLaunch& launch, const std::filesystem::path& node,
    const std::optional<std::filesystem::path>& executable) {
  const app::RuntimeLocations& runtime = launch.options->runtime;
  const std::filesystem::path modules = runtime.component_dir("dsh-v2/node_modules");
  const DshMcpList mcp = dsh_mcp_server_list(
      launch.mcp_servers, {.executable = executable,
                           .account_root = launch.paths.root,
                           .account_home = account::account_home_dir(),
                           .node = node,
                           .ssh_script = runtime.component_dir("ssh") / "client.cjs"});
  // The presets and the provider entry go into "cordis.patch.yml" with one
  // replacement of the file, the provider's text after the presets' as if
  // appended.
  std::string provider;
  const auto bridge_url = extra_value(launch, kCompanyLlmUrlName);
  // Without a bridge address, absent or empty, the provider text stays empty and no modes are
  // fetched.
  if (bridge_url && !bridge_url->empty()) {
    std::optional<nlohmann::json> modes;
    // get() blocks until the answer asked for earlier has come. The bridge is asked here only when
    // no such future was handed over; with neither, the provider text is made without modes.
    if (launch.modes) {
      modes = launch.modes->get();
    } else if (launch.bridge) {
      modes = dsh_bridge_modes(*launch.bridge);
    }
    provider = company_provider_text(*bridge_url, modes);
  }
  const bool written =
      write_agent_presets(launch.paths, runtime.component_dir("documents") / "index.mjs",
                          modules / "@kavrel" / "skill-router" / "index.js", mcp.servers, provider);
  // A failed write stops the launch only when a provider entry was to be written; the presets
  // alone are not worth a failed start.
  if (!provider.empty() && !written) return base::fail(std::string(kCompanyProviderFailedText));
  migrate_legacy_credentials(launch.paths);
  refresh_sitecustomize(launch.paths);
  // Reaches the agent as ZELQA_EXTERNAL_MCP.
  return mcp.external_mcp;
}

}  // namespace

// The shell is kept as a plain pointer and must outlive this object.
InstallVerifyingEmit::InstallVerifyingEmit(std::shared_ptr<DshRuntime> runtime,
                                           shell::WindowShell& shell,
                                           base::Clock::MonotonicTime started)
    : runtime_(std::move(runtime)), shell_(&shell), started_(started) {}

void InstallVerifyingEmit::operator()(std::uint64_t completed, std::uint64_t total) {
  const auto now = runtime_->clock().monotonic_now();
  // The pace is measured from the first call and not from started_, which also covers the time the
  // launch spent before the check.
  if (!first_call_) first_call_ = now;
  // With files remaining, calls at 0, 300 and 600 ms emit at 0 and 600: the second comes less than
  // 500 ms after the last emission. The final call passes regardless, so the display does not stop
  // short of the total.
  if (completed != total && last_emitted_ && now - *last_emitted_ < kProgressInterval) return;
  last_emitted_ = now;
  std::optional<std::uint64_t> remaining;
  // Early calls give no estimate, as a few files say little about the pace. With 10 of 40 files
  // done after 2000 ms, the estimate is 30 * 2000 / 10 = 6000 ms.
  if (completed >= kEstimateAfterFiles && completed < total &&
      now - *first_call_ >= kEstimateAfter) {
    remaining = remaining_ms_estimate(completed, total, whole_ms(now - *first_call_));
  }
  runtime_->update_status([&](records::DshStatus& status) {
    status.progress = records::DshProgress{.phase = "verifying",
                                           .started = started_,
                                           .completed = completed,
                                           .total = total,
                                           .remaining_ms = remaining};
  });
  emit_dsh_status(*runtime_, *shell_);
}

std::uint64_t remaining_ms_estimate(std::uint64_t completed, std::uint64_t total,
                                    std::uint64_t elapsed_ms) {
  // Keeps the division below from dividing by zero and the unsigned subtraction from wrapping
  // around when completed exceeds total.
  if (completed == 0 || completed >= total) return 0;
  // Both factors are below 2^64, so their product fits in 128 bits.
  __extension__ using Wide = unsigned __int128;
  // Multiplying before dividing keeps the precision: with 10 of 13 done in 25 ms this is 3 * 25 /
  // 10 = 7, whereas 25 / 10 taken first would give 2 * 3 = 6.
  const Wide quotient = static_cast<Wide>(total - completed) * elapsed_ms / completed;
  constexpr auto kLargest = std::numeric_limits<std::uint64_t>::max();
  return quotient > kLargest ? kLargest : static_cast<std::uint64_t>(quotient);
}

// The order of the rows matters: dsh_launch assigns them by name one after another, so a later row
// replaces an earlier one of the same name. A row without a value stands for a removal, which is
// different from setting an empty string.
std::vector<DshEnvRow> dsh_environment(const DshEnvironmentInputs& in,
                                       const app::RuntimeLocations& runtime) {
  std::vector<DshEnvRow> rows;
  const auto set = [&](std::string_view name, std::string value) {
    rows.push_back({std::string(name), std::move(value)});
  };
  const auto remove = [&](std::string_view name) {
    rows.push_back({std::string(name), std::nullopt});
  };
  const app::AppPaths& paths = in.paths;
  const std::filesystem::path venv = paths.bioenv / ".venv";

  // Removed first and set again only when the bootstrap is loaded, so that a value inherited from
  // the program's environment does not reach an agent without it.
  remove("ZELQA_RECOVERY_MANAGEMENT_TOKEN");
  if (in.recovery_bootstrap) set("ZELQA_RECOVERY_MANAGEMENT_TOKEN", in.recovery_token);
  set("DSH_HOME", text_of(paths.dsh_home));
  set("ZELQA_ACCOUNT_HOME", text_of(in.account_home));
  set("ZELQA_AUTH_EXECUTABLE", in.executable);
  set("ZELQA_AUTH_GUARD_NONCE", in.guard_nonce);
  set("ZELQA_AUTH_GUARD_FILE", text_of(dsh_guard_file(paths)));
  // Keys from the program's own environment are not passed on. The extra entries come further
  // down, so one of these names among them would be set again.
  for (const char* name : {"ROZODEZI_API_KEY", "OPENAI_API_KEY", "ANTHROPIC_API_KEY"}) remove(name);
  set("ZELQA_WORKFLOW_GUARD_DIR", text_of(paths.dsh_home / "workflow-bindings"));
  set("KAVREL_HOME", text_of(paths.root));
  set("ZELQA_EXTERNAL_MCP", in.external_mcp);
  set("ZELQA_IMAGE_WORKSPACE", in.workspace);
  set("ZELQA_DOCUMENT_RUNNER", text_of(runtime.component_dir("documents") / "cli.mjs"));
  set("ZELQA_DOCUMENT_NODE", text_of(in.node));
  set("ZELQA_DOCUMENT_UV", text_of(runtime.uv_exe_path()));
  set("ZELQA_DOCUMENT_HOME", text_of(paths.root / "document-env"));
  set("ZELQA_BROWSER_HOME", text_of(paths.root / "browser"));
  set("ZELQA_DSH_MODULES", text_of(runtime.component_dir("dsh-v2/node_modules")));
  set("KAVREL_PYTHON", text_of(app::venv_python_path(paths.bioenv)));
  set("UV_PROJECT_ENVIRONMENT", text_of(venv));
  set("VIRTUAL_ENV", text_of(venv));
  set("PATH", fmt::format("{}:{}:{}:{}", text_of(app::venv_scripts_dir(paths.bioenv)),
                          text_of(runtime.uv_exe_path().parent_path()),
                          text_of(in.node.parent_path()), in.inherited_path.value_or("")));
  set("DSH_TELEMETRY_DISABLED", "1");
  set("DSH_BUNDLED_SKILL_DIR", text_of(runtime.component_dir("documents/skills")));
  set("KAVREL_SKILL_CATALOG_MAX", "40");
  set("KAVREL_EMBED_ROUTER", text_of(runtime.component_dir("embed") / "skill-router.mjs"));
  set("KAVREL_SKILL_VECTORS", text_of(runtime.component_dir("skills") / "skill-vectors.json"));
  set("KAVREL_EMBED_CACHE", text_of(runtime.component_dir("embed") / "models"));
  set("KAVREL_EMBED_OFFLINE", "1");
  // Node takes options from this variable as well, so an inherited value would add to those of the
  // command line.
  remove("NODE_OPTIONS");
  // Three cases: no token sets neither key, a token sets both, and an empty token sets only
  // KAVREL_OFFLINE_KEY, to "local".
  if (in.bridge_token) {
    if (!in.bridge_token->empty()) {
      set("KAVREL_OFFLINE_KEY", *in.bridge_token);
      set("ZELQA_COMPANY_LLM_KEY", *in.bridge_token);
    } else {
      set("KAVREL_OFFLINE_KEY", "local");
    }
  }
  // These rows may replace the ones above them by name, but not the account references and the
  // folders set after them.
  for (const auto& [name, value] : in.extra_env) {
    if (!value.empty()) set(name, value);
  }
  set("ZELQA_AUTH_ACCOUNT_REF", in.refs.account_ref);
  set("ZELQA_AUTH_SESSION_EPOCH", in.refs.session_epoch);
  set("ZELQA_MEMORY_HOME", text_of(paths.root / "local-memory" / "v1"));
  set("ZELQA_ANALYSIS_HOME", text_of(paths.root / "analysis-archive" / "v1"));
  set("ZELQA_MEMORY_MANAGEMENT_TOKEN", in.memory_token);
  set("ZELQA_DSH_PACKAGE_DIR", text_of(in.entry_script.parent_path().parent_path()));
  return rows;
}

std::vector<std::string> dsh_command_line(const std::filesystem::path& node,
                                          const std::optional<std::filesystem::path>& bootstrap,
                                          const std::filesystem::path& entry_script) {
  std::vector<std::string> argv = {node.string()};
  // Node runs a module given with --require before the entry script. It must stand ahead of the
  // script's path, because Node hands whatever follows that path to the script itself.
  if (bootstrap) {
    argv.emplace_back("--require");
    argv.push_back(bootstrap->string());
  }
  for (const char* each : {"--expose-internals", "--max-http-header-size=65536"})
    argv.emplace_back(each);
  argv.push_back(entry_script.string());
  // Port 0 by convention lets the system pick a free port, so the address is not known until the
  // agent announces it.
  for (const char* each : {"web", "--port", "0", "--no-open"}) argv.emplace_back(each);
  return argv;
}

// Blocks its thread until the agent is ready, has failed or the readiness limit has passed, and
// holds the launch lock all that time. The runtime, the shell, the options and the account must
// not be null.
records::DshStatus dsh_launch(const DshLaunch& launch) {
  DshRuntime& runtime = *launch.runtime;
  shell::WindowShell& shell = *launch.shell;
  const DshLaunchOptions& options = *launch.options;
  const app::AppPaths& paths = launch.paths;

  // 1-2. One launch at a time; a running agent is answered as it is.
  std::lock_guard launch_lock(runtime.launch_lock());
  // Tested under the launch lock: a second caller that waited for a first launch finds that
  // launch's process here and does not start another one.
  if (runtime.with_process_slot(
          [](const std::optional<os::Child>& slot) { return slot.has_value(); })) {
    return runtime.status();
  }

  // 3-4. A fresh status, then the installed files' check.
  runtime.replace_status(records::DshStatus{.state = std::string(kStarting)});
  emit_dsh_status(runtime, shell);
  if (options.install_gate) {
    // A std::function copies its target, so the lambda refers to this one object; otherwise copies
    // of the callback would each keep their own emission times.
    InstallVerifyingEmit verifying(launch.runtime, shell, launch.started);
    auto checked = options.install_gate(
        [&](std::uint64_t completed, std::uint64_t total) { verifying(completed, total); });
    if (!checked) return fail_launch(runtime, shell, std::move(checked).error().message);
  }

  // 5-7. The agent's files.
  set_phase(runtime, shell, "preparing", launch.started);
  // Checked before prepare_agent_files, which writes the servers into the agent's configuration.
  if (auto valid = app::validate_mcp_servers(launch.mcp_servers); !valid) {
    return fail_launch(runtime, shell, std::move(valid).error().message);
  }
  const std::filesystem::path node = options.runtime.node_exe_path();
  const std::optional<std::filesystem::path> executable = this_executable(options);
  auto external_mcp = prepare_agent_files(launch, node, executable);
  if (!external_mcp) return fail_launch(runtime, shell, std::move(external_mcp).error().message);

  // 8-11. The command.
  set_phase(runtime, shell, "launching", launch.started);
  const std::filesystem::path entry_script = options.runtime.dsh_entry_script();
  // Tested ahead of the spawn so that the status and the log can name the path that was looked
  // for.
  if (!path_exists(node)) {
    runtime.replace_status(records::DshStatus{
        .state = std::string(kError), .error = std::string(kDshNodeMissingText) + text_of(node)});
    append_dsh_log(runtime, shell, paths,
                   fmt::format("[error] node not found at {}", text_of(node)));
    return runtime.status();
  }
  {
    // The folder becomes the process's working directory, so it has to exist before the spawn. An
    // error is not reported at this point.
    std::error_code ignored;
    std::filesystem::create_directories(launch.workspace, ignored);
  }
  make_dsh_logs_owner_only(paths);
  append_dsh_log(
      runtime, shell, paths,
      fmt::format("[spawn] {} --expose-internals --max-http-header-size=65536 {} web (cwd {})",
                  text_of(node), text_of(entry_script), launch.workspace));

  // 12. This launch's nonce and the account references.
  const std::string nonce = base::new_uuid_text();
  // Read here, after the installed files' check, which can take a while: a
  // sign-out meanwhile must stop this launch.
  auto refs = account::hub_account_refs(*launch.account, paths.root);
  // No process exists yet, so the status is all there is to settle.
  if (!refs) return fail_launch(runtime, shell, std::move(refs).error().message);

  // 13. The process.
  const std::optional<std::filesystem::path> bootstrap =
      recovery_bootstrap(options.runtime.component_dir("dsh-v2/node_modules"));
  os::SpawnOptions spawn;
  spawn.argv = dsh_command_line(node, bootstrap, entry_script);
  spawn.working_dir = launch.workspace;
  const DshEnvironmentInputs inputs{
      .paths = paths,
      .account_home = account::account_home_dir(),
      .executable = executable ? text_of(*executable) : std::string(),
      .guard_nonce = nonce,
      .recovery_token = runtime.recovery_management_token(),
      .memory_token = runtime.memory_management_token(),
      .recovery_bootstrap = bootstrap.has_value(),
      .external_mcp = *external_mcp,
      .workspace = launch.workspace,
      .node = node,
      .entry_script = entry_script,
      .bridge_token = launch.bridge_token,
      .extra_env = launch.extra_env,
      .refs = *refs,
      .inherited_path = os::get_env("PATH"),
  };
  for (DshEnvRow& row : dsh_environment(inputs, options.runtime))
    spawn.env[row.name] = std::move(row.value);
  // The agent gets no input from the program's own stdin, and its output goes into pipes for the
  // reading threads.
  spawn.stdin_mode = os::StdioMode::null;
  spawn.stdout_mode = os::StdioMode::piped;
  spawn.stderr_mode = os::StdioMode::piped;
  // Everything the agent starts stays below it and ends with it.
  spawn.end_descendants_with_it = true;
  auto spawned = os::spawn(spawn);
  if (!spawned) return fail_launch(runtime, shell, std::move(spawned).error().message);
  os::Child child = std::move(*spawned);

  // 14-16. Its job, the slots and the watching threads.
  auto job = options.assign_job(child);
  // The child already runs but has not been handed to the watchers, so it must be ended here. The
  // wait after the kill collects its exit status, without which it would remain as a zombie. Both
  // results are dropped because the job's error is the one to report.
  if (!job) {
    static_cast<void>(child.kill());
    static_cast<void>(child.wait());
    return fail_launch(runtime, shell, std::string(kDshJobFailedText) + job.error().message);
  }
  // Ownership of the child and its job moves to the watchers; from here on this function reaches
  // the process only through the runtime.
  watch_dsh_process(launch.runtime, shell, paths, std::move(child), std::move(*job), nonce);

  // 17-19. The readiness wait, ended by the readers or the exit watcher.
  runtime.wait_while_starting(options.readiness_limit);
  // The wait ends on a change of state as well as on the limit, and this test tells the two apart:
  // only a state still at "starting" becomes the timeout error, while a state set by the watchers
  // stays.
  runtime.update_status([](records::DshStatus& status) {
    if (status.state != kStarting) return;
    status.state = std::string(kError);
    status.error = std::string(kDshReadinessTimeoutText);
    status.progress.reset();
  });
  if (runtime.state() == kError) {
    // Copied before the teardown and put back after it, so that the answer names the original
    // cause whatever dsh_kill_tree does to the status.
    const std::optional<std::string> error = runtime.status().error;
    dsh_kill_tree(runtime, shell);
    runtime.update_status([&](records::DshStatus& status) {
      status.state = std::string(kError);
      status.error = error;
    });
  }
  // 20.
  emit_dsh_status(runtime, shell);
  return runtime.status();
}

// Takes the launch by value, so a task on another thread owns its strings and shared pointers
// until the end. The shell is still a plain pointer and must outlive the task.
records::DshStatus dsh_launch_task(DshLaunch launch) { return dsh_launch(launch); }

std::optional<nlohmann::json> dsh_bridge_modes(bridge::CompanyLlmSlot& bridge) {
  auto answer = bridge::company_llm_modes(bridge);
  if (!answer) return std::nullopt;
  return std::move(*answer);
}

}  // namespace zelqa::agent::launch

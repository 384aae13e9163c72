// The agent shell's launch: under the launch lock, the installation check, the
// agent's configuration files, the Node process in its kill-on-close job, and
// the wait until the agent has announced its address and its account guard
// has answered. Every failure is a status whose state is "error", and none
// leaves a process behind.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "account/access_check.h"
#include "account/account_context.h"
#include "agent/bridge/company_llm.h"
#include "agent/launch/runtime.h"
#include "app/paths.h"
#include "app/runtime_locations.h"
#include "base/clock.h"
#include "base/result.h"
#include "os/kill_on_close_job.h"
#include "os/process.h"
#include "records/dsh_status.h"
#include "records/settings.h"
#include "shell/window_shell.h"

namespace zelqa::agent::launch {

inline constexpr std::string_view kDshReadinessTimeoutText = "dsh 启动超时（60 秒内未就绪）";
inline constexpr std::string_view kDshNodeMissingText = "找不到自带的 Node 运行时：";
inline constexpr std::string_view kDshJobFailedText = "无法管理对话后台生命周期：";

// The installation check's progress: files verified so far, files to verify.
using InstallProgress = std::function<void(std::uint64_t completed, std::uint64_t total)>;
// The installation check (maintenance::install_integrity_gate in the program):
// success or one error text.
using InstallGate = std::function<base::Result<void>(const InstallProgress&)>;
// How a started agent goes into its job (os::assign_kill_on_close_job).
using AssignJob = std::function<base::Result<os::KillOnCloseJob>(const os::Child&)>;

// What a launch takes from the program rather than from the account.
struct DshLaunchOptions {
  // Where Node, the agent shell and the other runtime folders lie.
  app::RuntimeLocations runtime = app::RuntimeLocations::of_this_program();
  // This executable (ZELQA_AUTH_EXECUTABLE, the `kavrel_ssh` server); from
  // /proc/self/exe in the program.
  std::function<base::Result<std::filesystem::path>()> executable;
  // Passes when empty.
  InstallGate install_gate;
  AssignJob assign_job = os::assign_kill_on_close_job;
  // The readiness wait: how long the launch waits for the state to leave
  // "starting"; each change of the status ends the wait at once when it does.
  std::chrono::milliseconds readiness_limit{60000};
};

// What `start_dsh` hands to one launch.
struct DshLaunch {
  std::shared_ptr<DshRuntime> runtime;
  shell::WindowShell* shell = nullptr;
  app::AppPaths paths;
  // For the bridge's modes (the provider entry).
  std::shared_ptr<bridge::CompanyLlmSlot> bridge;
  // For the account references of the guard.
  std::shared_ptr<account::AccountContext> account;
  std::string workspace;
  // The bridge's bearer token; none when no bridge was asked for.
  std::optional<std::string> bridge_token;
  // The bridge's modes for the provider entry (none: no answer), when
  // `start_dsh` asked for them as soon as the bridge ran, so that they come
  // while the settings file is written and the launch begins; without them
  // the launch asks itself.
  std::optional<std::shared_future<std::optional<nlohmann::json>>> modes;
  // The seven extra entries, in order; an empty value is not set.
  std::vector<std::pair<std::string, std::string>> extra_env;
  std::vector<records::McpServer> mcp_servers;
  // When the command began: `elapsedMs` counts from here.
  base::Clock::MonotonicTime started;
  std::shared_ptr<const DshLaunchOptions> options;
};

// The progress callback of the installation check: sets the phase
// "verifying" with (completed, total) and, once at least 10 files and 2 s
// have gone by and files remain, `remainingMs` extrapolated from the pace so
// far. Updates come at most every 500 ms, except the last one (completed
// equals total). Times come from the runtime's clock.
class InstallVerifyingEmit {
 public:
  InstallVerifyingEmit(std::shared_ptr<DshRuntime> runtime, shell::WindowShell& shell,
                       base::Clock::MonotonicTime started);
  void operator()(std::uint64_t completed, std::uint64_t total);

 private:
  std::shared_ptr<DshRuntime> runtime_;
  shell::WindowShell* shell_;
  base::Clock::MonotonicTime started_;
  std::optional<base::Clock::MonotonicTime> first_call_;
  std::optional<base::Clock::MonotonicTime> last_emitted_;
};

// (total - completed) * elapsed / completed in 128 bits, the largest 64-bit
// value when the quotient does not fit.
std::uint64_t remaining_ms_estimate(std::uint64_t completed, std::uint64_t total,
                                    std::uint64_t elapsed_ms);

// One change to the agent's environment: set (a value) or removed (none).
struct DshEnvRow {
  std::string name;
  std::optional<std::string> value;
  friend bool operator==(const DshEnvRow&, const DshEnvRow&) = default;
};

// What the agent's environment is made from.
struct DshEnvironmentInputs {
  app::AppPaths paths;
  std::filesystem::path account_home;
  std::string executable;  // empty when unknown
  std::string guard_nonce;
  std::string recovery_token;
  std::string memory_token;
  bool recovery_bootstrap = false;
  std::string external_mcp;
  std::string workspace;
  std::filesystem::path node;
  std::filesystem::path entry_script;
  std::optional<std::string> bridge_token;
  std::vector<std::pair<std::string, std::string>> extra_env;
  account::HubAccountRefs refs;
  // The program's own PATH; none counts as empty.
  std::optional<std::string> inherited_path;
};

// The changes to the program's own environment, in the order they apply.
std::vector<DshEnvRow> dsh_environment(const DshEnvironmentInputs& inputs,
                                       const app::RuntimeLocations& runtime);

// The agent's command line: node, the recovery bootstrap (when it exists),
// the two Node options, the entry script and "web --port 0 --no-open".
std::vector<std::string> dsh_command_line(const std::filesystem::path& node,
                                          const std::optional<std::filesystem::path>& bootstrap,
                                          const std::filesystem::path& entry_script);

// The launch. Answers a copy of the status at its end; when a process was
// already in the slot, the current status, changing nothing.
records::DshStatus dsh_launch(const DshLaunch& launch);

// The blocking task of `start_dsh`: only `dsh_launch`.
records::DshStatus dsh_launch_task(DshLaunch launch);

// The bridge's "/modes" answer for the provider entry; a failure counts as
// no answer.
std::optional<nlohmann::json> dsh_bridge_modes(bridge::CompanyLlmSlot& bridge);

}  // namespace zelqa::agent::launch

// The company-model bridge: the one local process (the Node script
// "scripts/company-llm.mjs") through which every request of the program and of
// the agent reaches the company chat model. It is started on first need,
// reused while it runs, replaced when it has ended, and stopped on sign-in,
// sign-out, a lost login and exit. A program that starts signed in starts it
// ahead of need, in the background, so that the agent's first start finds it
// running with the session loaded. Its standard output carries the port line
// and later the billing events, which its worker thread turns into a recovery
// wake-up or a front-end event.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "account/account_context.h"
#include "agent/bridge/company_llm_output.h"
#include "app/paths.h"
#include "base/result.h"
#include "os/child_channel.h"
#include "os/process.h"
#include "os/unique_fd.h"
#include "shell/window_shell.h"

namespace zelqa::agent::bridge {

inline constexpr std::string_view kCompanyLlmBusyText = "对话连接忙，请重试";
inline constexpr std::string_view kCompanyLlmSpawnFailedText = "无法启动对话连接，请重新打开软件";
inline constexpr std::string_view kCompanyLlmNoExecutableText = "无法启动对话连接";
inline constexpr std::string_view kCompanyLlmRecordFailedText = "无法初始化对话连接";
inline constexpr std::string_view kCompanyLlmStartFailedText = "对话连接启动失败，请重试";
inline constexpr std::string_view kCompanyLlmNotRunningText = "请等待对话服务启动";
inline constexpr std::string_view kCompanyLlmModesFailedText = "暂时无法获取推理模式，请稍后重试";
inline constexpr std::string_view kCompanyLlmModesInvalidText = "推理模式响应无效";

// Where the bridge comes from and how long its start and its modes may take.
struct CompanyLlmSettings {
  std::filesystem::path node;
  std::filesystem::path script;
  // The program the bridge runs in "--company-llm-session" mode; this
  // executable when absent.
  std::optional<std::filesystem::path> executable;
  std::string app_version;
  std::chrono::milliseconds port_wait{15000};
  std::chrono::milliseconds modes_timeout{35000};

  // Node and the script of this program's resource folder, its version.
  static CompanyLlmSettings of_this_program();
};

// What callers receive: the base address ("http://127.0.0.1:<port>/v1") and
// the bearer token of the running bridge.
struct CompanyLlm {
  std::string url;
  std::string token;
};

// The desktop's events: the recovery watcher's wake-up (which the desktop
// passes in, the recovery sitting above the bridge), and the front-end event
// to every view of the window shell once it exists.
CompanyLlmEvents company_llm_app_events(std::function<void()> wake_recovery,
                                        std::function<shell::WindowShell*()> window_shell);

// The running bridge: its process (standard input held open for its whole
// life), address, token and the account folder it serves. Dropping it kills
// and reaps the process.
struct CompanyLlmProcess {
  os::Child child;
  os::UniqueFd stdin_pipe;
  std::string url;
  std::string token;
  std::filesystem::path root;
};

// The one bridge slot of a desktop process, behind its lock; the agent host
// holds it.
class CompanyLlmSlot {
 public:
  explicit CompanyLlmSlot(CompanyLlmSettings settings) : settings_(std::move(settings)) {}
  CompanyLlmSlot(const CompanyLlmSlot&) = delete;
  CompanyLlmSlot& operator=(const CompanyLlmSlot&) = delete;
  ~CompanyLlmSlot();

  const CompanyLlmSettings& settings() const { return settings_; }
  // The process the slot holds (the holder the bridge runs below), if any.
  std::optional<pid_t> process_id();
  // How many stops the slot has been asked for; never waits. A start ahead of
  // need remembers it when it is asked for (`preload_company_llm`).
  std::uint64_t stop_count() const { return stops_.load(); }

 private:
  friend base::Result<CompanyLlm> ensure_company_llm(CompanyLlmSlot&, account::AccountContext&, const app::AppPaths&,
                                                     const CompanyLlmEvents&);
  friend base::Result<std::optional<CompanyLlm>> preload_company_llm(CompanyLlmSlot&, account::AccountContext&,
                                                                     const app::AppPaths&, const CompanyLlmEvents&,
                                                                     std::uint64_t);
  friend base::Result<nlohmann::json> company_llm_modes(CompanyLlmSlot&);
  friend void stop_company_llm(CompanyLlmSlot&);

  // Under the lock: the running bridge of `paths.root`, or a new one; nothing
  // when `unless_stopped_since` is given and a stop was asked for since.
  base::Result<std::optional<CompanyLlm>> reuse_or_start(const app::AppPaths& paths, const CompanyLlmEvents& events,
                                                         std::optional<std::uint64_t> unless_stopped_since);

  const CompanyLlmSettings settings_;
  // Held for a whole start, so that concurrent callers reuse the one bridge.
  std::mutex mutex_;
  std::optional<CompanyLlmProcess> process_;
  // Counted before a stop takes the lock, so that a start ahead of need that
  // has not started yet gives way to a stop asked for after it.
  std::atomic<std::uint64_t> stops_{0};
};

// After the access check for `paths.root`: the running bridge, or a new one
// (started, given its start record, and announced by its port line within
// `port_wait`). Blocks; call it on the blocking pool.
base::Result<CompanyLlm> ensure_company_llm(CompanyLlmSlot& slot, account::AccountContext& context,
                                            const app::AppPaths& paths, const CompanyLlmEvents& events);

// The start ahead of need: what `ensure_company_llm` does, except that it
// starts nothing once a stop has been asked for after the slot's
// `stop_count()` was `stops_seen` (a sign-out, a lost login or the exit came
// first); then it answers nothing. Blocks; call it on the blocking pool.
base::Result<std::optional<CompanyLlm>> preload_company_llm(CompanyLlmSlot& slot, account::AccountContext& context,
                                                            const app::AppPaths& paths, const CompanyLlmEvents& events,
                                                            std::uint64_t stops_seen);

// Hands `preload_company_llm` to `run` (the blocking pool) and returns at
// once, the stop count taken now. A failure is only written to "trace.log" in
// the account's logs: the next caller starts the bridge itself and answers
// its own error.
void preload_company_llm_in_background(std::shared_ptr<CompanyLlmSlot> slot,
                                       std::shared_ptr<account::AccountContext> context, app::AppPaths paths,
                                       CompanyLlmEvents events,
                                       const std::function<void(std::move_only_function<void()>)>& run);

// The bridge's "/modes" answer; never starts a bridge. Blocks.
base::Result<nlohmann::json> company_llm_modes(CompanyLlmSlot& slot);

// Ends the bridge when one runs; never fails.
void stop_company_llm(CompanyLlmSlot& slot);

}  // namespace zelqa::agent::bridge

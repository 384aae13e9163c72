// The proposal worker: the Node script "proposal/worker.mjs" that collects
// a material (a web page, a local file, a file on one of the user's servers,
// the pages of a signed-in site) or renders a page of a stored PDF source.
// One process per request: the request goes on its standard input, its whole
// standard output is the answer. The run is bounded in output and time, and
// everything the worker started ends with the run.
//
// The request of "remote" carries the server's credentials; it travels only
// through the pipe and is written nowhere else, nor is any request logged.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "base/result.h"

namespace zelqa::os {
class CredentialStore;
}

namespace zelqa::research {

inline constexpr std::string_view kWorkerStartText = "材料采集组件无法启动";
inline constexpr std::string_view kWorkerJobText = "无法管理采集进程";
inline constexpr std::string_view kWorkerWriteText = "无法写入采集请求";
inline constexpr std::string_view kWorkerPipeText = "无法读取采集结果";
inline constexpr std::string_view kWorkerWaitText = "采集进程异常";
inline constexpr std::string_view kWorkerReadText = "材料采集结果无法读取";
inline constexpr std::string_view kWorkerTooMuchText = "材料解析输出过大";
inline constexpr std::string_view kWorkerInvalidText = "材料采集返回无效结果";
inline constexpr std::string_view kWorkerTimeoutText = "采集超时，请重试此项";

// The output and time limits of one action.
struct ProposalWorkerLimits {
  std::size_t output_bytes = 0;
  std::chrono::milliseconds time{0};
};

// "collect" and "remote": 2,000,000 bytes, 200 s; "portal": 8,000,000
// bytes, 1200 s; "preview": 4,200,000 bytes, 200 s.
ProposalWorkerLimits proposal_worker_limits(std::string_view action);

// What a run needs of the program; each defaults to the program's own.
struct ProposalWorkerSetup {
  std::filesystem::path node;
  std::filesystem::path worker_script;
  std::filesystem::path browser_runtime;
  std::filesystem::path ssh_runtime;
  // The store of the servers' secrets, for "remote".
  os::CredentialStore* store = nullptr;
  // Replaces the action's time limit (tests of the limit).
  std::optional<std::chrono::milliseconds> time_limit;
  // How often the worker's end is asked for.
  std::chrono::milliseconds poll{50};

  static ProposalWorkerSetup of_this_program();
};

// Runs the worker for `action` ("collect", "remote", "portal", "preview")
// with the project's document folder `folder` in the account folder `root`;
// answers the worker's `result` or its `error` text.
base::Result<nlohmann::json> run_proposal_worker(const ProposalWorkerSetup& setup,
                                                 const std::filesystem::path& root,
                                                 const std::filesystem::path& folder,
                                                 std::string_view action,
                                                 const nlohmann::json& body);

// Whether `materials` holds an object whose `digest` is `digest` and whose
// `pageCount` is an integer of at least `page`.
bool find_material_page(const nlohmann::json& materials, std::string_view digest,
                        std::int64_t page);

// The Python of the account's document environment: the first "venv-*"
// entry of "document-env" in `root` whose interpreter is a file.
std::optional<std::filesystem::path> document_env_python(const std::filesystem::path& root);

}  // namespace zelqa::research

// Transfers: a set of files copied from one of the user's servers to another
// or to the desktop by the relay script ("relay.cjs" beside the SSH client
// script), which reaches both servers itself, so the desktop never holds the
// data of a server-to-server copy. Every transfer has a record,
// "transfers/<id>.json" under the account home, with the manifest taken when
// it was created: a copy that was cut off is continued later as the same
// transfer, never over a changed set of files, and the relay never
// overwrites a file whose content differs. While the relay works it keeps
// "transfers/<id>.progress.json" fresh; progress older than 90 s means no
// relay is alive for it any more.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "remote/compute/operation_guard.h"

namespace zelqa::remote::connection {
class Servers;
}  // namespace zelqa::remote::connection

namespace zelqa::remote::transfers {

inline constexpr std::string_view kManifestInvalidText = "文件清单无效";
inline constexpr std::string_view kTransferSizeInvalidText = "传输大小无效";
inline constexpr std::string_view kTransferIdInvalidText = "传输编号不正确";
inline constexpr std::string_view kTransferStillRunningText =
    "上一传输连接可能仍在工作，请稍后刷新；不会同时重试同一传输";
inline constexpr std::string_view kTransferSourceInvalidText = "来源服务器无效";
inline constexpr std::string_view kTransferSourceChangedText =
    "来源文件清单或内容时间已变化，请发起新的传输；原文件未改动";
inline constexpr std::string_view kReceivingFolderInvalidText = "接收目录无效";

// The relay's whole budget, and how long its progress stays fresh.
inline constexpr std::uint64_t kRelayBudgetSeconds = 43200;
inline constexpr std::chrono::seconds kProgressFreshness{90};

// The file list of a source description on a server (the archive's export).
using ExportArchive = std::function<base::Result<nlohmann::json>(std::string_view server_id,
                                                                 const nlohmann::json& source)>;
// One runner operation on a server for the user: "import_prepare", "import_finish".
using RunnerOperation = std::function<base::Result<nlohmann::json>(
    std::string_view server_id, std::string_view operation, const nlohmann::json& body)>;

// What a transfer reaches: the account's servers (home, Node, the SSH client
// script beside which the relay lies, the credential store), the program's
// running operations, the archive's export and the runner's operations.
struct TransferContext {
  connection::Servers& servers;
  compute::RunningOperations& running;
  ExportArchive export_archive;
  // Empty: the servers' own personal-compute operation, with the agent marker
  // off and no recovery ids.
  RunnerOperation runner_operation;
  const base::Clock* clock = &base::SystemClock::instance();
};

// `operation` with `body` for the runner of the server `server_id`: the
// context's own runner operation, or the servers' personal-compute operation
// for the user (no agent marker, no recovery ids). Transfers and dispatch
// both reach the runner through here.
base::Result<nlohmann::json> run_runner_operation(const TransferContext& context,
                                                  std::string_view server_id,
                                                  std::string_view operation,
                                                  const nlohmann::json& body);

// Creates a transfer of `source` (a source description) from the server
// `source_id` to the server `target_id`, or to the desktop without one, and
// runs it to its end: the transfer's answer, or an error text.
base::Result<nlohmann::json> transfer_start(const TransferContext& context,
                                            std::string_view source_id,
                                            std::optional<std::string> target_id,
                                            const nlohmann::json& source);

// Takes the manifest and stores a new record in the state "preparing"; its id.
base::Result<std::string> create_transfer(const TransferContext& context,
                                          std::string_view source_id,
                                          std::optional<std::string> target_id,
                                          const nlohmann::json& source);

// Runs the transfer from wherever it stands: its answer once "complete".
base::Result<nlohmann::json> transfer_resume(const TransferContext& context, std::string_view id);

// The 100 newest records, without manifest and source description, each with
// its progress; "running" ones that no run of this program holds are listed
// as "interrupted".
base::Result<nlohmann::json> transfer_list(const std::filesystem::path& home,
                                           compute::RunningOperations& running);

// Replaces the record file of `id` whole.
base::Result<void> save_transfer_record(const std::filesystem::path& home, std::string_view id,
                                        const nlohmann::json& record);

// The relay script: the SSH client script's file name replaced by "relay.cjs".
std::filesystem::path relay_script_path(const std::filesystem::path& client_script);

}  // namespace zelqa::remote::transfers

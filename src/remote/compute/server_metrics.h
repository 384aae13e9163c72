// A snapshot of one server's load (CPU, memory, swap, disks, network, GPU):
// the metrics probe, a read-only Python program run by the interpreter that
// the user-owned runtime finds, sent through the audited server request on
// the server's control lane.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.h"
#include "command/command_table.h"
#include "remote/compute/user_runtime.h"
#include "remote/connection/server_commands.h"
#include "remote/connection/servers.h"

namespace zelqa::remote::compute {

inline constexpr char kMetricsFailedText[] = "资源查询失败，请检查服务器 Python 3 环境";
inline constexpr char kMetricsInvalidText[] = "服务器返回的资源数据无效";

// The runtime text, "zelqa_find_python || exit 1", and the probe in a quoted
// heredoc run by "$ZELQA_PYTHON". Installs nothing.
std::string metrics_command_text(
    const UserRuntimeSettings& settings = default_user_runtime_settings());

// The probe's snapshot of the server `server_id`, as an "execute" request of
// the application (20 s, control lane). With `require_selection` the server
// must be one the user selected (else kServerNotSelectedText, also for an
// unknown id). Errors: the request's own texts; kMetricsFailedText when the
// command did not end with 0 (no Python 3.9, a failed probe); and
// kMetricsInvalidText when its output is not JSON.
base::Result<nlohmann::json> ssh_server_metrics(connection::Servers& servers,
                                                std::string_view server_id, bool require_selection);

// Registers `ssh_hosts_metrics` (argument `id`): the snapshot with the
// selection not required, from any calling view.
void register_metrics_commands(command::CommandTable& table,
                               connection::ServerCommandServices services);

}  // namespace zelqa::remote::compute

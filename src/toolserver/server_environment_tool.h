// The `server_environment` tool: inspects or repairs software on a server
// the user selected, through a durable execution of either the agent's own
// command or the bundled environment script.
#pragma once

#include <nlohmann/json.hpp>

#include "base/call_stops.h"
#include "base/result.h"

namespace zelqa::remote::connection {
class Servers;
}

namespace zelqa::toolserver {

inline constexpr char kServerIdMissingText[] = "缺少服务器编号";
inline constexpr char kEnvironmentCommandNotTextText[] = "环境修复命令必须是文本";
inline constexpr char kEnvironmentCommandBlankText[] = "环境修复命令不能为空";
inline constexpr char kEnvironmentSourceInvalidText[] = "Python 版本或软件源无效";
inline constexpr char kEnvironmentActionInvalidText[] = "环境操作无效";
inline constexpr char kEnvironmentUnfinishedText[] =
    "SSH 环境修复未完成，原有数据保留。请根据日志继续诊断：";

// The execution's value, or the failure: the checks of the server and of the
// arguments, the execution's own error, or a command that finished with an
// exit code other than 0 (followed by its output and error output). The
// execution watches `stops`.
base::Result<nlohmann::json> server_environment_tool(remote::connection::Servers& servers,
                                                     const nlohmann::json& arguments,
                                                     const base::CallStops& stops);

}  // namespace zelqa::toolserver

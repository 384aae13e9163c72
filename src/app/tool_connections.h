// Whether a list of the user's own tool connections may be kept: the rules
// that every saved list passes, and that the agent shell host runs again on
// the stored list before it builds the agent's tools (the file may have been
// edited by hand).
#pragma once

#include <span>
#include <string_view>

#include "base/result.h"
#include "records/settings.h"

namespace zelqa::app {

inline constexpr std::string_view kToolNameRuleText =
    "工具名称需唯一，使用 1–32 位字母数字、单下划线或连字符，不能使用系统保留名称";
inline constexpr std::string_view kToolTransportRuleText = "请选择工具连接方式并填写启动程序";
inline constexpr std::string_view kToolAddressInvalidText = "工具服务地址无效";
inline constexpr std::string_view kToolAddressRuleText =
    "工具服务需使用 HTTP 或 HTTPS 地址，不能包含账号密码";
inline constexpr std::string_view kToolEnvNameRuleText = "环境变量名称只能包含字母数字和下划线";

// Checks the entries in list order and each entry's rules in a fixed order
// (name, transport, environment names); the first broken rule is the answer.
// An empty list passes. Neither `enabled`, `args`, nor the environment values
// are looked at.
base::Result<void> validate_mcp_servers(std::span<const records::McpServer> servers);

}  // namespace zelqa::app

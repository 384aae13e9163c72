// A snapshot of one server's load (CPU, memory, swap, disks, network, GPU):
// the metrics probe, a read-only Python program run by the interpreter that
// the user-owned runtime finds, sent through the audited server request.
#pragma once

#include <string>

#include "remote/user_runtime.h"

namespace zelqa::remote {

inline constexpr char kMetricsFailedText[] = "资源查询失败，请检查服务器 Python 3 环境";
inline constexpr char kMetricsInvalidText[] = "服务器返回的资源数据无效";

// The runtime text, "zelqa_find_python || exit 1", and the probe in a quoted
// heredoc run by "$ZELQA_PYTHON". Installs nothing.
std::string metrics_command_text(const UserRuntimeSettings& settings = default_user_runtime_settings());

}  // namespace zelqa::remote

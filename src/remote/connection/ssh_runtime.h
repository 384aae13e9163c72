// The one bridge from every remote action to the SSH client script: the
// request object goes to the program's Node running the script, and one JSON
// value comes back. The caller says which path an exchange takes: a lane of
// the runtime pool (the SSH client script, kept running) or one child per
// call (the server-to-server relay).
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "remote/connection/ssh_runtime_pool.h"

namespace zelqa::remote::connection {

inline constexpr char kRuntimeUnavailableText[] = "SSH 运行时不可用，请重新构建或安装完整桌面程序";
inline constexpr char kRuntimeTimeoutText[] =
    "SSH 操作超时，已释放本地连接。远端任务可能已提交，请刷新核对，勿重复提交";
inline constexpr char kWriterDiedText[] = "SSH 输入线程中断";
inline constexpr char kReaderDiedText[] = "SSH 输出线程中断";
inline constexpr char kRuntimeInvalidText[] = "SSH 运行时返回无效响应";
inline constexpr char kCommandContentText[] = "执行内容超过 6 MB 或包含无效字符";

// The most a one-call child may answer.
inline constexpr std::size_t kOneCallReplyCap = 8'388'608;
// The longest command text a server is sent.
inline constexpr std::size_t kMaxCommandBytes = 6'291'456;

// The path of one exchange.
enum class RuntimePath {
  // A lane of the runtime pool: the script runs with "--persistent" and
  // stays for the lane's next request.
  pool,
  // A child of its own that reads the whole request, answers and ends.
  one_call,
};

// Runs one exchange with `script` run by `node` on `path` and answers the
// reply value, or the reply's "error" text, or the text of what went wrong.
base::Result<nlohmann::json> ssh_runtime_call(SshRuntimePool& pool, RuntimePath path,
                                              const std::filesystem::path& node,
                                              const std::filesystem::path& script,
                                              const nlohmann::json& request);

// The seconds a one-call child may take: max(t, 5) + 15 for a non-negative
// integer "timeoutSeconds" t (else t counts as 30); none for t = 0.
std::optional<std::uint64_t> one_call_deadline_seconds(const nlohmann::json& request);

// A reply object whose "error" is a string is that error; anything else is
// the result.
base::Result<nlohmann::json> runtime_reply_result(nlohmann::json reply);

// Refuses a command text longer than 6 MiB or holding a NUL byte.
base::Result<void> check_command_content(std::string_view text);

// The text as one single-quoted word of a POSIX shell.
std::string shell_single_quote(std::string_view text);

}  // namespace zelqa::remote::connection

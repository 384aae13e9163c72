// The pool of long-lived SSH client processes: one per lane, a lane being one
// server login on the ordinary or the control channel. Requests pass to the
// script ("--persistent") and back as single lines of JSON; one request at a
// time runs on a lane, and lanes run side by side, so a long command on a
// server's ordinary lane never holds up its control lane.
//
// The pool is built by whoever runs requests (the desktop, the tool server)
// and passed in; dropping it ends every process it started. Each process also
// sits in a kill-on-close job, so none outlives this program.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "base/result.h"
#include "remote/connection/ssh_runtime_settings.h"

namespace zelqa::remote::connection {

inline constexpr char kLaneBusyText[] =
    "SSH 通道仍在处理其他操作，本次尚未发送；请稍后查询任务状态";
inline constexpr char kLaneBrokenText[] = "SSH 连接状态不可用";
inline constexpr char kSendInterruptedText[] =
    "SSH 请求发送中断，已自动释放异常连接；请核对任务记录后继续";
inline constexpr char kReplyInterruptedText[] =
    "SSH 响应中断，远端任务可能已提交；请先核对任务状态，不要重复提交";
inline constexpr char kReplyInvalidText[] = "SSH 响应无效，请核对任务状态";
inline constexpr char kInputPipeMissingText[] = "SSH 输入管道不可用";
inline constexpr char kOutputPipeMissingText[] = "SSH 输出管道不可用";

class SshRuntimePool {
 public:
  explicit SshRuntimePool(SshRuntimeSettings settings = {});
  ~SshRuntimePool();
  SshRuntimePool(const SshRuntimePool&) = delete;
  SshRuntimePool& operator=(const SshRuntimePool&) = delete;

  const SshRuntimeSettings& settings() const { return settings_; }

 private:
  friend base::Result<nlohmann::json> ssh_pool_request(SshRuntimePool& pool,
                                                       const std::filesystem::path& node,
                                                       const std::filesystem::path& script,
                                                       const nlohmann::json& request);
  struct Lane;
  std::shared_ptr<Lane> lane_for(const std::string& key);

  SshRuntimeSettings settings_;
  std::mutex lanes_mutex_;
  std::map<std::string, std::shared_ptr<Lane>, std::less<>> lanes_;  // guarded by `lanes_mutex_`
};

// The lane a request runs on: the compact JSON array of the Node path, the
// script path, the request's "host", "port" and "username" as they stand
// (null when absent), and whether "controlLane" is the JSON value true.
std::string ssh_lane_key(const std::filesystem::path& node, const std::filesystem::path& script,
                         const nlohmann::json& request);

// How many seconds a pooled request waits for its reply: 45 unless
// "timeoutSeconds" is a number; then 90 for 0, else max(t, 5) + 15, where a
// number that is no non-negative integer counts as 30.
std::uint64_t pool_reply_deadline_seconds(const nlohmann::json& request);

// Sends one request on its lane and answers the reply value, or the reply's
// "error" text, or the text of what went wrong. The pool never retries.
base::Result<nlohmann::json> ssh_pool_request(SshRuntimePool& pool,
                                              const std::filesystem::path& node,
                                              const std::filesystem::path& script,
                                              const nlohmann::json& request);

}  // namespace zelqa::remote::connection

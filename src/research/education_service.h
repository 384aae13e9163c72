// The local education service: the Node script "ssh/education.cjs", which
// serves its pages and its control API on 127.0.0.1. It is started on the
// first request, given its start record on its standard input (kept open
// while it runs: it sees the end of its input only when it is stopped),
// announces its address on its first output line and is reused until it
// exits; the next request then starts a new one. Every start makes a new
// control token, which the delete call carries. Sign-out, restart and the
// program's close stop it; a stop never waits behind a start in progress, it
// makes that start give up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "command/command_table.h"
#include "os/process.h"

namespace zelqa::research {

// The page's own view starts the service and deletes its jobs: the agent's
// view shows outside content, which must neither learn the service's address
// nor delete the user's work.
inline constexpr std::string_view kEducationViewText = "仅教育科研界面可使用科研服务";
inline constexpr std::string_view kEducationCheckText = "无法检查科研服务";
inline constexpr std::string_view kEducationSpawnText = "科研服务启动失败，请检查安装是否完整";
inline constexpr std::string_view kEducationStartText = "科研服务启动失败";
inline constexpr std::string_view kEducationTimeoutText = "本地教育科研准备超时，请检查网络后重试";
inline constexpr std::string_view kEducationConnectText = "科研服务连接失败";
inline constexpr std::string_view kEducationDeleteTargetText = "删除目标无效";
inline constexpr std::string_view kEducationDeleteCancelledText = "已取消删除";
inline constexpr std::string_view kEducationNotOpenText = "请先打开教育科研";
inline constexpr std::string_view kEducationAddressText = "科研服务地址无效";
inline constexpr std::string_view kEducationDeleteClientText = "删除请求失败";
inline constexpr std::string_view kEducationDeleteSendText = "删除请求失败，请重试";
inline constexpr std::string_view kEducationDeleteReplyText = "删除结果读取失败";
inline constexpr std::string_view kEducationConfirmTitle = "确认删除";
inline constexpr std::string_view kEducationConfirmText = "删除此科研任务及其生成文件？此操作不可撤销。";

// The company-model bridge the service's model requests go through.
struct EducationBridge {
  std::string base_url;
  std::string token;
};

// What a start needs of the program; each path defaults to the program's own.
struct EducationSetup {
  std::filesystem::path node;
  std::filesystem::path script;        // "education.cjs" in the component "ssh"
  std::filesystem::path service_dir;   // the component "education-service"
  std::filesystem::path content_dir;   // the component "education"
  std::filesystem::path uv;
  std::chrono::milliseconds reply_limit{std::chrono::seconds(600)};
  std::chrono::milliseconds delete_limit{std::chrono::seconds(30)};

  static EducationSetup of_this_program();
};

// Whether the announced address is one the page's frame may show and this
// program may call: plain http on 127.0.0.1 with a port.
bool is_loopback_service_url(std::string_view url);

// Whether `path` names a review job: "/api/review/<rebuttal|ppt>/jobs/<id>"
// with an id of 1 to 80 ASCII letters, digits, "-" and "_" (the text before
// the first "/" is not looked at).
bool is_delete_target(std::string_view path);

class EducationService {
 public:
  explicit EducationService(EducationSetup setup);
  ~EducationService();
  EducationService(const EducationService&) = delete;
  EducationService& operator=(const EducationService&) = delete;

  // The running service's address, or that of a service started now for the
  // account folder `root` (its state lies in "education" there). `bridge` is
  // asked only when a service is started.
  base::Result<std::string> ensure(const std::filesystem::path& root,
                                   const std::function<base::Result<EducationBridge>()>& bridge);

  // Ends the running service and makes a start in progress give up; does
  // nothing when there is none.
  void stop();

  // Asks the user (`confirm`, a blocking OK/Cancel question), then asks the
  // running service to delete the job `path`; answers the service's JSON.
  base::Result<nlohmann::json> delete_job(std::string_view path, const std::function<bool()>& confirm);

  // The running service's process id, for tests.
  std::optional<pid_t> process_id();

 private:
  struct Running {
    os::Child child;
    os::UniqueFd input;  // kept open while the service runs
    std::string url;
    std::string control;
  };
  struct PendingStart;

  const EducationSetup setup_;
  // One start at a time; a second start waits and then reuses the first one's.
  std::mutex start_mutex_;
  // The record and the start in progress; held only for short steps.
  std::mutex slot_mutex_;
  std::optional<Running> running_;
  std::shared_ptr<PendingStart> pending_;
  std::uint64_t stops_ = 0;
};

struct EducationCommandServices {
  EducationService* service = nullptr;
  // The signed-in account's folder.
  std::filesystem::path root;
  std::function<base::Result<EducationBridge>()> bridge;
  // The blocking OK/Cancel question before a delete.
  std::function<bool()> confirm_delete;
};

// Adds `education_start` and `education_delete`.
void register_education_commands(command::CommandTable& table, EducationCommandServices services);

// The program's one service.
EducationService& education_service();

// Ends the program's education service when one runs; safe at any time.
void stop_education();

}  // namespace zelqa::research

// The analysis results pane's archive: the agent's own archive ("本地"),
// reached through the command `analysis_archive` and the management request
// "zelqa-archive/request" over the agent RPC, and the archives on each of the
// user's servers, reached through `personal_compute`'s action
// "analysis_archive" (`list_archive`): the runner's managed tasks merged with
// the durable SSH executions ("ssh--" ids) that the execution archive program
// answers (archive_export.h). Nothing here writes an archive.
//
// Shapes the front end relies on:
//   analysis_archive {action: "list"|"read"|"retry"|"files"|"detail",
//                     body: {id?, path?, limit?, offset?, version?, workspace?, sessionId?}}
//     -> the agent's answer unchanged ({ok, error?, items?, data?, live?, ...}) or one error text.
//   personal_compute {id: server, action: "analysis_archive",
//                     body: {action, id?, path?, offset?, limit?, version?, sessionId?, projectId?}}
//     -> "list": {ok: true, items: [...runner items, ...durable items], warnings: [text]}
//        (the error text is the warnings joined by "；" when no item came back);
//        any other action: the runner's or the archive program's answer unchanged.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "account/agent_relay.h"
#include "base/result.h"
#include "command/command_table.h"

namespace zelqa::account {
class AccountContext;
}
namespace zelqa::remote::connection {
class Servers;
}

namespace zelqa::research {

inline constexpr std::string_view kArchiveMethod = "zelqa-archive/request";
inline constexpr std::size_t kArchiveBodyLimit = 8'192;
inline constexpr std::size_t kArchiveTokenBytes = 32;

inline constexpr std::string_view kArchiveActionText = "归档操作无效";
inline constexpr std::string_view kArchiveBodyText = "归档参数无效";
inline constexpr std::string_view kArchiveNotReadyText = "分析归档尚未就绪，请稍后刷新";
inline constexpr std::string_view kArchiveAccountChangedText = "登录账号已变化，请重新打开分析结果";
inline constexpr std::string_view kArchiveUnavailableText = "分析归档暂不可用，请稍后刷新";
inline constexpr std::string_view kArchiveAgentNotReadyText = "对话服务尚未就绪，请稍后刷新";
inline constexpr std::string_view kArchiveLostText = "归档读取失败";
inline constexpr std::string_view kArchiveWarningSeparator = "；";

// What the relay needs of the signed-in account and of the agent (its
// `of` binds the account of an account folder and a call of the running
// agent).
using ArchiveRelayServices = account::AgentRelayServices;

// Checks `action` and `body` and relays them to the agent's archive with the
// management token; answers the agent's value unchanged or one error text.
base::Result<nlohmann::json> archive_dispatch(const ArchiveRelayServices& services,
                                              std::string_view management_token,
                                              std::string_view action, const nlohmann::json& body);

// The two sources of one server's archive.
struct ServerArchiveSources {
  // The runner's operation "analysis_archive" with the body.
  std::function<base::Result<nlohmann::json>(const nlohmann::json& body)> runner;
  // The durable executions' archive (`analysis_archive_run`) with the body.
  std::function<base::Result<nlohmann::json>(const nlohmann::json& body)> durable;

  static ServerArchiveSources of(remote::connection::Servers& servers, std::string_view server_id);
};

// `personal_compute`'s action "analysis_archive" on one server: an "ssh--" id
// goes to the durable executions' archive, anything else to the runner; a
// "list" asks both and merges them, runner first, failures as warnings.
base::Result<nlohmann::json> list_archive(const ServerArchiveSources& sources,
                                          const nlohmann::json& body);
base::Result<nlohmann::json> list_archive(remote::connection::Servers& servers,
                                          std::string_view server_id, const nlohmann::json& body);

struct ArchiveCommandServices {
  std::shared_ptr<account::AccountContext> account;
  // The signed-in account's folder (`AppPaths` root).
  std::filesystem::path account_home;
  // The running agent's origin, or a failure while it does not run.
  std::function<base::Result<std::string>()> agent_url;
  // The agent's second management token (the one local memory carries too).
  std::function<std::string()> management_token;
  // One agent RPC call at `url` of `method` with `request` under "request".
  std::function<base::Result<nlohmann::json>(const std::string& url, std::string_view method,
                                             nlohmann::json request)>
      rpc;
};

// The command `analysis_archive` (the catalogue admits the "ui" view only).
void register_analysis_archive_command(command::CommandTable& table, ArchiveCommandServices services);

}  // namespace zelqa::research

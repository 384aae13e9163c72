// The analysis archive's side of a server's results that the transfers use:
// the file list of a selection on one of the user's servers. A runner-managed
// task's archive and any other selection are the server's runner's to list;
// the archives of durable SSH executions ("ssh--" ids) are listed here by the
// execution archive program, sent to the server in one audited request.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "base/result.h"

namespace zelqa::remote::connection {
class Servers;
}

namespace zelqa::research {

inline constexpr std::string_view kServerArchiveUnreadableText =
    "服务器执行归档暂不可读，请检查连接和任务状态";
inline constexpr std::string_view kServerArchiveAnswerInvalidText = "服务器归档响应无效";

// The file entries ({name, size, ...}) of `source` on the server `server_id`:
// with a text `archiveId`, the archive's export of its `paths`; otherwise the
// runner's "export" of the description as it stands.
base::Result<nlohmann::json> export_archive(remote::connection::Servers& servers,
                                            std::string_view server_id,
                                            const nlohmann::json& source);

// One request of the execution archive program on the server for the
// durable executions of this account, server and (when `body` names one)
// conversation and project; its answer.
base::Result<nlohmann::json> analysis_archive_run(remote::connection::Servers& servers,
                                                  std::string_view server_id, nlohmann::json body);

}  // namespace zelqa::research

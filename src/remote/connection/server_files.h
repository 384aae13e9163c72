// One page of a folder listing on one of the user's servers, for the server
// manager. It goes straight to the runtime on the server's control lane and
// is not written to the server command log; the user's selection of the
// server is not needed, a confirmed host key is.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "base/result.h"
#include "remote/connection/servers.h"

namespace zelqa::remote::connection {

inline constexpr char kListingBodyText[] = "目录查询参数不正确";

// Sends the server's connection object with the members of `body` (an object
// of no members other than "path", "offset", "limit" and "showHidden", passed
// on unchanged), "operation" "files", "timeoutSeconds" 30 and "controlLane"
// true, and answers the runtime's reply unchanged. Errors: kListingBodyText,
// the connection object's texts (ssh_connection.h), the runtime's text.
base::Result<nlohmann::json> ssh_server_files(Servers& servers, std::string_view server_id,
                                              const nlohmann::json& body);

}  // namespace zelqa::remote::connection

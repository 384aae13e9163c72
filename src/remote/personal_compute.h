// The personal-compute operations on a user's server (workflow jobs and
// environment preparations). Not built yet: no server offers them.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace zelqa::remote {

class Servers;

// Runs `operation` with `body` on the server `server_id` of `servers`;
// `agent_call` marks a call made for an agent's tool call, `extra_ids` (null
// when none) names further ids. The operation's JSON result or an error
// text; today always "服务器不存在".
base::Result<nlohmann::json> personal_compute_operation(Servers& servers,
                                                        std::string_view server_id,
                                                        std::string_view operation,
                                                        const nlohmann::json& body, bool agent_call,
                                                        const nlohmann::json& extra_ids);

}  // namespace zelqa::remote

// The application's dotted RPC methods ("session.list") mapped onto the
// agent's slash-separated ones ("session/list"), with the few that the
// program answers or completes itself: "workspace.list" from the agent's
// state file, "workspace.create" keeping the project titles, the folder of
// "session.create", the request id of "session.prompt". Blocks.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent/rpc/dsh_rpc_payload.h"
#include "agent/rpc/project_titles.h"
#include "base/result.h"

namespace zelqa::agent::rpc {

// Its existence in the "storages" folder means the old projects were moved
// into the agent once; its content is "1".
inline constexpr const char* kWorkspaceMigrationMarker = ".kavrel-ws-migrated-v2";

// The application method `method` with `params`, against the agent at `url`;
// `titles` is the agent home's project-titles file (null while none is known).
// The agent's own values keep the order they were read in (ascending); the
// projects of "workspace.list" keep their members' documented order.
base::Result<nlohmann::ordered_json> dsh_method_call(const ProjectTitlesFile* titles, const std::string& url,
                                                     std::string_view method, nlohmann::json params);
// The same for a method that leaves the project titles alone (the
// "session.*" methods, "workspace.rename", "workspace.delete" and
// "workspace.archiveSession").
base::Result<nlohmann::ordered_json> dsh_method_call(const std::string& url,
                                                     std::string_view method,
                                                     nlohmann::json params);

}  // namespace zelqa::agent::rpc

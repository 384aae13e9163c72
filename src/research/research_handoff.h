// The hand-off of research content into an agent conversation. The research
// views are not part of this build: the hand-off is refused as unavailable.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app/paths.h"
#include "base/result.h"

namespace zelqa::research {

inline constexpr std::string_view kResearchUnavailableText =
    "FORBIDDEN: 此功能暂不可用，请联系管理员";

// Hands the payload's research content to the agent at `dsh_url`; while the
// research subsystem is absent, always "FORBIDDEN: 此功能暂不可用，请联系管理员".
base::Result<nlohmann::json> research_handoff_run(const app::AppPaths& paths,
                                                  const std::string& dsh_url,
                                                  const nlohmann::json& payload);

}  // namespace zelqa::research

// The compute platform's node list. Every call needs the stored platform
// session of the address; nothing signs in to the platform yet, so there is
// never one and every call answers the signed-out text.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace zelqa::platform {

// The answer to a call without a stored platform session.
inline constexpr std::string_view kPlatformSignedOutText = "请先登录平台";

// The JSON value of the platform's "/scheduling/nodes" (a list of node
// objects, each with its "id") at `platform_url`, or one error text.
base::Result<nlohmann::json> platform_api_scheduling_nodes(std::string_view platform_url);

}  // namespace zelqa::platform

// One request to the agent's recovery plug-in ("zelqa-recovery/request"),
// proved with the runtime's recovery management token. Blocks.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "agent/launch/runtime.h"
#include "base/result.h"

namespace zelqa::agent::recovery {

inline constexpr const char* kRecoveryMethod = "zelqa-recovery/request";

// Sends `request` (an object with its `action`) with `managementToken` set to
// the runtime's recovery token; the call's result value or its error text.
base::Result<nlohmann::json> recovery_request(const launch::DshRuntime& runtime, const std::string& url,
                                              nlohmann::json request);

}  // namespace zelqa::agent::recovery

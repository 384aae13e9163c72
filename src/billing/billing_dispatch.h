// One billing action of the account against the hub's billing service.
#pragma once

#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace zelqa::billing {

inline constexpr char kBillingUnavailableText[] = "FORBIDDEN: 此功能暂不可用，请联系管理员";

// Runs `action` with `body` for the account folder `account_root`; the
// action's JSON answer or one error text. No client of the billing service
// exists yet, so every action answers "FORBIDDEN: 此功能暂不可用，请联系管理员".
base::Result<nlohmann::json> billing_dispatch(const std::filesystem::path& account_root, std::string_view action,
                                              const nlohmann::json& body);

}  // namespace zelqa::billing

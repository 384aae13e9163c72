// The client of the user memory that the maker's cloud keeps per account
// (the settings pane "用户记忆"): five actions, one REST request each with the
// account's token, and a strict reading of the reply that lets only known
// members reach the page. Only an account signed in to the cloud's own hub
// is served; any other is refused before a request is sent. Nothing is kept
// between calls.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace zelqa::account {
class AccountContext;
}

namespace zelqa::knowledge {

inline constexpr std::string_view kMemoryUnknownActionText = "不支持此记忆操作";
inline constexpr std::string_view kMemoryIdInvalidText = "记忆条目标识无效";
inline constexpr std::string_view kMemorySwitchInvalidText = "记忆开关参数无效";
inline constexpr std::string_view kMemoryLoginText = "读取云端记忆需要有效登录，请重新登录";
inline constexpr std::string_view kMemoryOtherHubText = "当前账号服务不支持云端记忆";
inline constexpr std::string_view kMemoryUnavailableText = "云端记忆暂不可用，请稍后重试";
inline constexpr std::string_view kMemoryReplyInvalidText = "云端记忆返回异常，请稍后重试";
inline constexpr std::string_view kMemoryRouteMissingText = "云端记忆接口暂不可用，请稍后重试";
inline constexpr std::string_view kMemoryEntryGoneText = "记忆条目已不存在，请刷新列表";
inline constexpr std::string_view kMemoryLoginChangedText = "登录账号已变化，请重新打开用户记忆";

inline constexpr std::size_t kMemoryMostRecords = 200;
inline constexpr std::size_t kMemoryReplyLimit = 2'097'152;

struct CloudMemorySettings {
  // The cloud's address (scheme, host, port; no trailing "/"): the built-in
  // hub address unless a test names its own.
  std::string base;
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds total_timeout{12000};

  static CloudMemorySettings of_this_program();
};

// The bearer token of the signed-in account of `account_home`, when it is
// signed in to the cloud's own hub.
base::Result<std::string> cloud_memory_account(account::AccountContext& context,
                                               const std::filesystem::path& account_home,
                                               const CloudMemorySettings& settings);

// One action ("get", "delete", "reset", "settings", "setEnabled") with its
// body; answers the reduced reply or one error text. Blocks.
base::Result<nlohmann::json> cloud_memory_dispatch(account::AccountContext& context,
                                                   const std::filesystem::path& account_home,
                                                   std::string_view action, const nlohmann::json& body,
                                                   const CloudMemorySettings& settings);

// The reply of the cloud to `action` with HTTP `status`, checked and reduced
// for the page; `reply` is null when the body was no JSON.
base::Result<nlohmann::json> cloud_memory_reply(std::string_view action, int status, const nlohmann::json& reply);

// The term items of one profile list, each entry already an object: only its
// "term", "text" and "weight" members, copied as they are.
nlohmann::json cloud_memory_term_items(const nlohmann::json& entries);

}  // namespace zelqa::knowledge

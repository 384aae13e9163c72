// The relay of the settings pane's local conversation memory ("本地对话记忆")
// to the agent shell, which keeps that memory: each request is checked
// (action, member names, size) and sent as the management request
// "zelqa-memory/request" over the agent RPC with the memory management token.
// The signed-in account must be valid before the call and the same after it:
// a reply that arrives after a change of sign-in is dropped, so one
// account's memory never shows under another's.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "account/agent_relay.h"
#include "base/result.h"

namespace zelqa::account {
class AccountContext;
}

namespace zelqa::knowledge {

inline constexpr std::string_view kLocalMemoryMethod = "zelqa-memory/request";
inline constexpr std::string_view kLocalMemoryRequestText = "记忆参数无效";
inline constexpr std::string_view kLocalMemoryRequestSizeText = "记忆参数无效或内容过长";
inline constexpr std::string_view kLocalMemoryNotReadyText = "本地记忆尚未就绪，请重新打开软件";
inline constexpr std::string_view kLocalMemoryUnavailableText = "本地记忆暂不可用，请重试或重新打开软件";
inline constexpr std::size_t kLocalMemoryRequestLimit = 24'576;
inline constexpr std::size_t kLocalMemoryTokenBytes = 32;

// What the relay needs of the signed-in account and of the agent.
using LocalMemoryServices = account::AgentRelayServices;

// The relay's services for the account of `account_home` and the agent at
// `agent_url`.
LocalMemoryServices local_memory_services(std::shared_ptr<account::AccountContext> context,
                                          std::filesystem::path account_home, std::string agent_url);

// Relays `action` with `request`; answers the agent's reply unchanged or one
// error text.
base::Result<nlohmann::json> local_memory_dispatch(const LocalMemoryServices& services,
                                                   std::string_view management_token, std::string_view action,
                                                   const nlohmann::json& request);

}  // namespace zelqa::knowledge

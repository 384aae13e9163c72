// The commands of the settings pane's two memories: `cloud_memory` (the
// cloud's user memory, cloud_memory.h) and `local_memory` (the agent shell's
// local memory, local_memory.h). Both answer only the "ui" view (the
// catalogue's rule) and run their bodies on the blocking pool.
#pragma once

#include <filesystem>
#include <memory>

#include "command/command_table.h"
#include "knowledge/cloud_memory.h"

namespace zelqa::account {
class AccountContext;
}
namespace zelqa::agent::launch {
class DshRuntime;
}

namespace zelqa::knowledge {

inline constexpr std::string_view kCloudMemoryLostText = "云端记忆暂不可用，请稍后重试";
inline constexpr std::string_view kLocalMemoryLostText = "本地记忆暂不可用，请重试";
inline constexpr std::string_view kAgentNotReadyText = "对话服务尚未就绪，请稍后重试";

struct MemoryCommandServices {
  std::shared_ptr<account::AccountContext> account;
  // The signed-in account's folder (`AppPaths` root).
  std::filesystem::path account_home;
  // The agent shell: its address while it runs, and the memory token.
  std::shared_ptr<agent::launch::DshRuntime> agent;
  CloudMemorySettings cloud = CloudMemorySettings::of_this_program();
};

void register_memory_commands(command::CommandTable& table, MemoryCommandServices services);

}  // namespace zelqa::knowledge

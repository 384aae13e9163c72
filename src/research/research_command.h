// The `research` command of the research view: "load" and "save" of the
// project's plan, "generate" of a new analysis and "cancel" of a running one.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "command/command_table.h"
#include "research/research_generate.h"

namespace zelqa::research {

inline constexpr std::string_view kUnknownActionText = "RESEARCH_INVALID: 不支持此研究操作";
inline constexpr std::string_view kStorageUnfinishedText = "RESEARCH_STORAGE: 研究记录操作未完成，请重试";

struct ResearchCommandServices {
  // The signed-in account's folder (`AppPaths` `root`).
  std::filesystem::path root;
  ResearchGenerateServices generate;
  // One register for the whole process.
  std::shared_ptr<ResearchUpdates> updates;
};

// One call of the command, on the blocking pool.
base::Result<nlohmann::json> research_command_run(const ResearchCommandServices& services, std::string_view action,
                                                  const nlohmann::json& body);

void register_research_command(command::CommandTable& table, ResearchCommandServices services);

}  // namespace zelqa::research

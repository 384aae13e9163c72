// The check of a workflow selection that the agent's "workflow.select" asks
// for. The workflow catalogue and the agent's workflow guard are not part of
// this build, so no selection can pass yet.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/result.h"

namespace zelqa::remote {

inline constexpr std::string_view kWorkflowGuardNotRunningText =
    "流程护栏未运行，禁止开始一体化分析流程对话";

// The checked selection, or the reason it may not start. Without the guard
// running, always "流程护栏未运行，禁止开始一体化分析流程对话".
base::Result<nlohmann::json> validate_workflow_plan(const std::filesystem::path& dsh_home,
                                                    const nlohmann::json& payload);

}  // namespace zelqa::remote

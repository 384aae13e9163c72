// Binding a conversation of the agent, once and for good, to one of the fixed
// workflows and the choices made on the workflows page. The agent's workflow
// guard proves that it runs by a heartbeat file in the binding folder
// ("dsh-home/workflow-bindings"); nothing is bound while the heartbeat is
// stale, so no workflow conversation starts unguarded. The guard reads the
// binding record "<conversation id>.json" from then on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"

namespace zelqa::remote::conversation {

inline constexpr std::string_view kWorkflowGuardNotRunningText =
    "流程护栏未运行，禁止开始一体化分析流程对话";
inline constexpr std::string_view kWorkflowGuardMissingText =
    "流程工具护栏尚未启用，请升级运行环境并重启智能体";
inline constexpr std::string_view kWorkflowGuardDamagedText = "流程护栏状态不正确";
inline constexpr std::string_view kWorkflowGuardNoSelectionText =
    "请更新并重启智能体，以启用流程对话";
inline constexpr std::string_view kConversationAlreadyBoundText =
    "此对话已绑定流程，请使用新的一体化分析流程对话";
// Ahead of the system's words when the record could not be created for
// another reason than a record already being there.
inline constexpr std::string_view kBindingRecordFailedText = "无法创建流程绑定记录：";
// A workflow that the catalogue does not hold, to the binding and to the
// catalogue's query alike.
inline constexpr std::string_view kWorkflowNotFoundText = "流程不存在";
// How old the guard's last beat may be.
inline constexpr std::int64_t kWorkflowGuardBeatLimitMs = 20000;

// Checks `request` ({sessionId, workflowId, version, selection}) against the
// conversation id rule, the workflow catalogue `catalog_text` (the stored
// one, `compute::workflow_catalog_text()`), the page's selection and the
// guard's heartbeat (read against `clock`), files the selection's
// conversation context, and creates the binding record
// {schema, selection, sessionId, version, workflow}, which it answers. A
// conversation that has a record already is refused, whatever is asked.
base::Result<nlohmann::json> bind_workflow_selection(
    const std::filesystem::path& dsh_home, const nlohmann::json& request,
    std::string_view catalog_text, const base::Clock& clock = base::SystemClock::instance());

}  // namespace zelqa::remote::conversation

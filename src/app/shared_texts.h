// Short texts and values that several subsystems build the same way: project
// entries for the front end, preset lines for the agent's configuration and a
// few fixed error texts.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace zelqa::app {

// {"path", "sessionIds", "title", "updatedAt": "", "workspaceId": path}; the
// title is the path's string entry in `titles` (the project-titles object),
// else path_basename of the path.
nlohmann::json workspace_entry_json(const std::string& path, const std::vector<std::string>& session_ids,
                                    const nlohmann::json& titles);

// For each id the lines "- id: <id>" and "  disabled: true", each ending "\n".
std::string disabled_preset_yaml(const std::vector<std::string>& ids);

// The text of a failed submission of task `task_id` (written as JSON, so a
// text id keeps its quotes) to `server`, naming the failure `error`.
std::string submitted_task_text(std::string_view server, const nlohmann::json& task_id,
                                std::string_view error);

// A failed submission of a task to a server becomes a note that tells the
// user to check on that server rather than submit again; a success passes.
template <class T>
base::Result<T> submitted_task_note(base::Result<T> outcome, std::string_view server,
                                    const nlohmann::json& task_id) {
  if (outcome) return outcome;
  return base::fail(submitted_task_text(server, task_id, outcome.error().message));
}

// A failed write of a new file becomes the one localised "file exists" text;
// a success passes unchanged.
base::Result<void> file_exists_error(base::Result<void> outcome, bool english);

inline constexpr std::string_view kResearchCorruptText =
    "RESEARCH_CORRUPT: 已保存的研究记录无法读取，原文件已保留，请联系支持人员";
inline constexpr std::string_view kTaskRecordInvalidText = "任务指令记录无效";

inline auto research_corrupt_error() { return base::fail(std::string(kResearchCorruptText)); }
inline auto task_record_invalid_error() { return base::fail(std::string(kTaskRecordInvalidText)); }

}  // namespace zelqa::app

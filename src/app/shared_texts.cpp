/*
 * Builds small JSON values and texts from its arguments, with no shared state. The failure texts
 * run on the failed path alone: a success passes through the header's submitted_task_note and
 * through file_exists_error untouched.
 */
#include "app/shared_texts.h"

#include "app/path_text.h"

namespace zelqa::app {

nlohmann::json workspace_entry_json(const std::string& path, const std::vector<std::string>& session_ids,
                                    const nlohmann::json& titles) {
  std::string title = path_basename(path);
  if (titles.is_object()) {
    // An entry that is not a string, such as null, is passed over, so the conversion cannot throw
    // a type error.
    if (const auto it = titles.find(path); it != titles.end() && it->is_string()) title = it->get<std::string>();
  }
  return nlohmann::json{
      {"workspaceId", path}, {"title", title}, {"path", path}, {"sessionIds", session_ids}, {"updatedAt", ""},
  };
}

std::string disabled_preset_yaml(const std::vector<std::string>& ids) {
  std::string out;
  for (const std::string& id : ids) {
    out += "- id: ";
    out += id;
    out += "\n  disabled: true\n";
  }
  return out;
}

std::string submitted_task_text(std::string_view server, const nlohmann::json& task_id,
                                std::string_view error) {
  std::string out = "提交到 ";
  out += server;
  out += " 的任务 ";
  // The replace handler turns invalid UTF-8 in an id into U+FFFD; the default handler would throw
  // while the failure is being reported.
  out += task_id.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out += " 未获确认，请在该服务器刷新核对，禁止自动重复提交：";
  out += error;
  return out;
}

base::Result<void> file_exists_error(base::Result<void> outcome, bool english) {
  if (outcome) return outcome;
  return base::fail(english ? "The file exists or cannot be saved; choose another filename"
                            : "文件已存在或无法保存，请换一个文件名");
}

}  // namespace zelqa::app

// Conversation and project operations that need more than one agent call or
// work outside the agent: the default project and the folders' registration
// after a start, a new conversation, and deletion for good. Every one
// blocks: run it on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent/files/files_server.h"
#include "agent/launch/runtime.h"
#include "agent/rpc/project_titles.h"
#include "base/result.h"

namespace zelqa::agent::rpc {

inline constexpr std::string_view kDefaultProjectTitle = "我的分析";
inline constexpr std::string_view kNoSessionIdText = "no sessionId";
inline constexpr std::string_view kBadSessionIdText = "非法会话 id";

// Ensures the project of the workspace folder; a project made now is given
// the default title. Failures end it silently.
void create_or_rename_workspace(const ProjectTitlesFile* titles, const std::string& url,
                                const std::string& workspace);

// Offers every project's folder that is one of the folders the user chose,
// or lies inside one, to the files server (`files_server_roots`: absolute,
// existing and servable ones only). The folders chosen are
// `chosen_folders` (the workspace folder and the agent's own projects
// folder) and the projects of the titles file, which the program writes when
// the user makes a project. The agent's state names its projects itself, so
// a project elsewhere waits for the user's interface to offer it. Failures
// end it silently.
void list_workspaces(const ProjectTitlesFile* titles, const std::string& url,
                     const std::shared_ptr<files::FilesServer>& files_server,
                     const std::vector<std::string>& chosen_folders);

// A new conversation in the project `workspace_id`: its id.
base::Result<std::string> new_dsh_session(const std::string& url, const std::string& workspace_id);

// True for "session-..." without "/", "\" or ".".
bool is_deletable_session_id(std::string_view id);

// Archives the conversation in the agent when `url` is given (its outcome is
// ignored), then removes its stored files below `sessions_dir`; the number
// removed, or "非法会话 id" touching nothing.
base::Result<std::uint32_t> delete_session_for_good(const std::optional<std::string>& url,
                                                    const std::filesystem::path& sessions_dir,
                                                    const std::string& session_id);

inline constexpr std::chrono::milliseconds kSessionExportTimeout{120000};

// The conversation with its sub-conversations as the agent's zip, written to
// `target` (replacing a file there). The id is percent-encoded in the address,
// so that no character of it can change the request. On any failure nothing
// is written.
base::Result<void> export_session_zip(const std::string& url, const std::string& session_id,
                                      const std::filesystem::path& target);

}  // namespace zelqa::agent::rpc

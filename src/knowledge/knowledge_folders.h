// Watched knowledge folders: "knowledge/folders.json" in the account folder,
// a list of folders each feeding one RAGFlow dataset. Adding records a folder
// and syncs; a sync uploads every new or changed Word and PDF file of every
// enabled folder; removing only forgets a folder.
//
// Every change is a read, change and whole write of the list under one lock
// of this process, and a sync merges its outcome into the list as it stands
// when the sync ends, so an add or a removal made while a sync uploads is
// kept. Syncs run one at a time, so no file is uploaded twice by two of
// them. The list is replaced whole (temporary file and rename); a list that
// cannot be read is set aside before a new one takes its place.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "knowledge/ragflow_client.h"
#include "records/knowledge_folder.h"

namespace zelqa::knowledge {

inline constexpr std::string_view kFolderMissingText = "文件夹不存在";
inline constexpr std::string_view kFolderListNotSavedText = "无法保存知识库文件夹列表";

// "knowledge/folders.json" under the account folder.
std::filesystem::path knowledge_folders_file(const std::filesystem::path& account_folder);

// The list in file order; empty when the file is missing, unreadable or not
// such a list. Never fails and never changes the file.
std::vector<records::Folder> knowledge_folder_list(const std::filesystem::path& account_folder);

// Creates "knowledge" when needed and replaces the list file whole.
base::Result<void> knowledge_folder_save(const std::filesystem::path& account_folder,
                                         std::span<const records::Folder> folders);

// Appends {dataset id, path, enabled} unless that pair is listed already,
// saves the list, then syncs every enabled folder and answers its counts.
base::Result<records::KnowledgeSyncResult> knowledge_add_folder_run(const std::filesystem::path& account_folder,
                                                                    const RagflowServer& server,
                                                                    std::string_view dataset_id,
                                                                    std::string_view folder_path);

// Drops every entry of exactly that pair, saves the list and answers what
// remains. Local copies and the server's documents stay.
base::Result<std::vector<records::Folder>> knowledge_remove_folder_run(const std::filesystem::path& account_folder,
                                                                       std::string_view dataset_id,
                                                                       std::string_view folder_path);

// Uploads the new and changed files of every enabled folder and answers the
// counts summed over all of them. Per-file failures are counts; only a list
// that cannot be saved fails.
base::Result<records::KnowledgeSyncResult> knowledge_sync_folder(const std::filesystem::path& account_folder,
                                                                 const RagflowServer& server);

// Appends the accepted files below `folder`, at any depth, in the order the
// listings give them (a sub-folder's files where it is met). Links to folders
// are followed, but no folder is walked twice, so a link loop ends.
void knowledge_walk_folder(const std::filesystem::path& folder, std::vector<std::filesystem::path>& files);

// "<size>:<modification time in ms since 1970>" of the file (links followed),
// or nothing when its metadata cannot be read.
std::optional<std::string> knowledge_file_signature(const std::filesystem::path& file);

}  // namespace zelqa::knowledge

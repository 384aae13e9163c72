// The files of a project folder by kind, for the results view (polled every
// few seconds, so the scan is bounded), and the choice of the folder that the
// workspace commands work on.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "os/unique_fd.h"

namespace zelqa::app {

struct WorkspaceFile {
  std::string name;      // as stored, not lower-cased
  std::string rel;       // relative to the listed folder, joined by "/"
  std::uint64_t size = 0;
  std::uint64_t modified = 0;  // whole seconds since 1970; 0 before it
  std::string kind;
  std::optional<std::string> preview;  // a table's header line

  friend bool operator==(const WorkspaceFile&, const WorkspaceFile&) = default;
};

// The limits that keep one scan cheap.
inline constexpr std::size_t kMaxListedFiles = 500;
inline constexpr int kDeepestListedFolder = 2;  // root is 0: files at most three levels down
inline constexpr std::uint64_t kSmallestOtherFile = 200;
inline constexpr std::uint64_t kLargestPreviewedTable = 50'000'000;  // exclusive
inline constexpr std::size_t kPreviewCharacters = 120;
// A preview shows at most 120 characters of the first line; no more than this
// is ever read of a file, however long its first line.
inline constexpr std::size_t kPreviewReadBytes = 4096;

// "singlecell", "matrix", "table", "seq", "figure", "report", "meta" or "other",
// from the file name.
std::string_view file_kind(std::string_view name);

// The header line of a table as "a · b · c" (at most 120 characters), or none
// for one column, an unreadable file or a line that is not UTF-8.
std::optional<std::string> table_preview(const std::filesystem::path& file);
// The same, from a file already open for reading.
std::optional<std::string> table_preview_of(os::UniqueFd file);

// Lists the files of `folder` and of its sub-folders down to depth 2, with
// "documents" first; hidden names, "node_modules" and "__pycache__" are left
// out with everything below them, and so is every link that leads out of the
// folder. At most 500 entries, newest first (a stable sort, so equal times keep
// the order of the listing, which is by name within each folder). Never fails:
// what cannot be read is left out.
std::vector<WorkspaceFile> workspace_files_scan(const std::filesystem::path& folder);

// The record in its key order, and a list as the command answers it.
nlohmann::ordered_json workspace_file_to_json(const WorkspaceFile& file);
nlohmann::ordered_json workspace_files_to_json(const std::vector<WorkspaceFile>& files);

// The folder a workspace command works on: `path` as given when it is present
// and not blank, else the current workspace folder; it must pass
// validate_local_path, whose text is the error.
base::Result<std::string> workspace_command_folder(const std::optional<std::string>& path,
                                                   std::string_view workspace_dir);

// Whether a folder given by the page may be offered to the local files server:
// an existing folder that is neither the file-system root nor a folder above
// the data home (serving those would expose every file of the user).
bool may_offer_to_files_server(std::string_view folder, const std::filesystem::path& data_home);

// What the `workspace_files` command needs besides its arguments.
struct WorkspaceFilesContext {
  std::string workspace_dir;          // current_workspace_dir's answer
  std::filesystem::path data_home;
  // Offers a folder to the local files server; empty while no server runs.
  std::function<void(std::string_view folder)> offer_to_files_server;
};

// The body of `workspace_files`: `path` may be absent or null (nullopt);
// `caller_view` is the label of the web view that called. Only the "ui" view's
// folders are offered to the files server. Answers the list as a JSON array.
base::Result<nlohmann::ordered_json> workspace_files(const std::optional<std::string>& path,
                                             std::string_view caller_view,
                                             const WorkspaceFilesContext& context);

}  // namespace zelqa::app

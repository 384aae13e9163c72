/*
 * Keeps the list of watched folders and uploads what is new or changed in them, judging change by
 * a size and time signature stored per file. A sync copies the list, uploads without holding the
 * list lock, then reads the list again and merges its outcomes into the entries that still match.
 * Two process-wide mutexes order this: the sync mutex is taken first and held throughout, the list
 * mutex only around each read, change and write. Code that holds the list mutex must not start a
 * sync, since the sync takes that mutex itself.
 */
#include "knowledge/knowledge_folders.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "base/atomic_file.h"
#include "base/read_file.h"
#include "base/utf8.h"
#include "base/uuid.h"

namespace zelqa::knowledge {
namespace {

namespace fs = std::filesystem;
using records::Folder;
using records::KnowledgeSyncResult;

// Held for each read, change and write of a list: short, never across a
// request.
std::mutex& list_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Held for a whole sync, so two syncs never upload the same file twice.
std::mutex& sync_mutex() {
  static std::mutex mutex;
  return mutex;
}

bool same_pair(const Folder& folder, std::string_view dataset_id, std::string_view path) {
  return folder.dataset_id == dataset_id && folder.path == path;
}

// The list for a change: a missing file is an empty list; a file that cannot
// be read as one is renamed aside first, so that the write that follows
// never destroys what the user may still recover. Fails only when it cannot
// be set aside.
base::Result<std::vector<Folder>> list_for_change(const fs::path& account_folder) {
  const fs::path file = knowledge_folders_file(account_folder);
  auto text = base::read_whole_file(file);
  // Only a file that does not exist counts as an empty list. Any other read error, such as a
  // denied permission, goes on to the rename below, as does text that does not parse.
  if (!text && text.error() == ENOENT) return std::vector<Folder>{};
  if (text) {
    if (auto folders = records::folders_from_text(*text)) return std::move(folders).value();
  }
  fs::path aside = file;
  aside += ".unreadable-" + base::new_uuid_text();
  std::error_code ec;
  fs::rename(file, aside, ec);
  // A file that vanished between the read and the rename leaves nothing to preserve, so that one
  // error is accepted.
  if (ec && ec != std::errc::no_such_file_or_directory) return base::fail(std::string(kFolderListNotSavedText));
  return std::vector<Folder>{};
}

std::string now_seconds_text() {
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return seconds < 0 ? std::string() : std::to_string(seconds);
}

// The file's key in `files`: its path relative to the folder, or its full
// path when it does not lie below it; bytes that are not UTF-8 replaced.
std::string file_key(const fs::path& folder, const fs::path& file) {
  // The comparison is purely lexical, so a file reached through a link keeps the link's name in
  // its key. With folder "/docs/a", the file "/docs/a/b/c.pdf" gets the key "b/c.pdf".
  const fs::path relative = file.lexically_relative(folder);
  const bool below = !relative.empty() && *relative.begin() != "..";
  return base::lossy_utf8_per_part((below ? relative : file).native());
}

void walk(const fs::path& folder, std::vector<fs::path>& files, std::set<std::pair<dev_t, ino_t>>& seen) {
  struct stat metadata {};
  if (::stat(folder.c_str(), &metadata) != 0 || !S_ISDIR(metadata.st_mode)) return;
  // Device and inode identify a folder whatever path led to it, which is what ends link loops. A
  // folder reachable by two paths is listed under the first one met.
  if (!seen.emplace(metadata.st_dev, metadata.st_ino).second) return;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    std::error_code entry_ec;
    // This status follows links, so a link to a folder is walked and a link to a file is judged as
    // that file.
    const fs::file_status status = it->status(entry_ec);
    if (entry_ec) continue;
    if (fs::is_directory(status)) {
      walk(it->path(), files, seen);
    } else if (fs::is_regular_file(status) && knowledge_file_kind(it->path())) {
      files.push_back(it->path());
    }
  }
}

// What a sync found for one folder, to be merged into the list as it stands
// at the end.
struct FolderOutcome {
  std::string dataset_id;
  std::string path;
  bool missing = false;
  std::uint64_t file_count = 0;
  std::string last_sync_at;
  std::map<std::string, std::string> uploaded;  // key -> new signature
};

// Adds to the `counts` shared by all folders of the sync, but returns the folder's own findings
// separately, because the list may change while the uploads run.
FolderOutcome sync_one(const fs::path& account_folder, const RagflowServer& server, const Folder& folder,
                       KnowledgeSyncResult& counts) {
  FolderOutcome outcome{.dataset_id = folder.dataset_id, .path = folder.path};
  const fs::path root(folder.path);
  struct stat metadata {};
  if (::stat(root.c_str(), &metadata) != 0) {
    outcome.missing = true;
    return outcome;
  }
  std::vector<fs::path> found;
  knowledge_walk_folder(root, found);
  outcome.file_count = found.size();
  for (const fs::path& file : found) {
    // Taken before the upload: if the file changes while it is being sent, the stored signature is
    // the older one and the next sync sees a difference.
    const auto signature = knowledge_file_signature(file);
    if (!signature) {
      ++counts.failed;
      continue;
    }
    std::string key = file_key(root, file);
    const auto known = folder.files.find(key);
    if (known != folder.files.end() && known->second == *signature) {
      ++counts.skipped;
      continue;
    }
    // One file per call, because the result holds only totals and a batch would not tell which
    // file succeeded.
    const KnowledgeSyncResult one = ragflow_upload_files(account_folder, server, folder.dataset_id, std::span(&file, 1));
    counts.uploaded += one.uploaded;
    counts.failed += one.failed;
    // A failed file gets no new signature, so the next sync tries it again.
    if (one.uploaded == 1) outcome.uploaded[std::move(key)] = *signature;
  }
  outcome.last_sync_at = now_seconds_text();
  return outcome;
}

void apply(Folder& folder, const FolderOutcome& outcome) {
  // A missing folder only gets the error text. Its signatures stay, so if it comes back, unchanged
  // files are skipped rather than uploaded again.
  if (outcome.missing) {
    folder.error = std::string(kFolderMissingText);
    return;
  }
  folder.error.reset();
  folder.file_count = outcome.file_count;
  folder.last_sync_at = outcome.last_sync_at;
  for (const auto& [key, signature] : outcome.uploaded) folder.files[key] = signature;
}

}  // namespace

fs::path knowledge_folders_file(const fs::path& account_folder) {
  return account_folder / "knowledge" / "folders.json";
}

// Takes no lock: the list file is replaced by a rename, so a reader meets either the old list or
// the new one whole.
std::vector<Folder> knowledge_folder_list(const fs::path& account_folder) {
  auto text = base::read_whole_file(knowledge_folders_file(account_folder));
  if (!text) return {};
  auto folders = records::folders_from_text(*text);
  if (!folders) return {};
  return std::move(folders).value();
}

// Does not lock by itself; a caller that read the list in order to change it must hold the list
// mutex from that read until this returns.
base::Result<void> knowledge_folder_save(const fs::path& account_folder, std::span<const Folder> folders) {
  const fs::path file = knowledge_folders_file(account_folder);
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return base::fail(std::string(kFolderListNotSavedText));
  auto text = records::folders_to_text(folders);
  if (!text) return base::fail(std::string(kFolderListNotSavedText));
  if (!base::write_file_atomically(file, *text)) return base::fail(std::string(kFolderListNotSavedText));
  return base::ok();
}

base::Result<KnowledgeSyncResult> knowledge_add_folder_run(const fs::path& account_folder, const RagflowServer& server,
                                                           std::string_view dataset_id, std::string_view folder_path) {
  {
    std::lock_guard lock(list_mutex());
    TRY_ASSIGN(std::vector<Folder> folders, list_for_change(account_folder));
    const bool listed = std::ranges::any_of(
        folders, [&](const Folder& folder) { return same_pair(folder, dataset_id, folder_path); });
    if (!listed) folders.push_back(Folder{.dataset_id = std::string(dataset_id), .path = std::string(folder_path)});
    // Saved before the sync starts, so the folder stays listed even if the sync fails. The block
    // ends here to release the list mutex, which the sync locks again.
    TRY(knowledge_folder_save(account_folder, folders));
  }
  return knowledge_sync_folder(account_folder, server);
}

base::Result<std::vector<Folder>> knowledge_remove_folder_run(const fs::path& account_folder,
                                                              std::string_view dataset_id,
                                                              std::string_view folder_path) {
  // Only the list mutex is needed, so a removal does not wait for a running sync. A pair that is
  // not listed is no error.
  std::lock_guard lock(list_mutex());
  TRY_ASSIGN(std::vector<Folder> folders, list_for_change(account_folder));
  std::erase_if(folders, [&](const Folder& folder) { return same_pair(folder, dataset_id, folder_path); });
  TRY(knowledge_folder_save(account_folder, folders));
  return folders;
}

base::Result<KnowledgeSyncResult> knowledge_sync_folder(const fs::path& account_folder, const RagflowServer& server) {
  // Taken before the list is read, so a sync that had to wait sees the signatures saved by the one
  // before it and skips those files.
  std::lock_guard one_sync(sync_mutex());
  std::vector<Folder> start;
  {
    std::lock_guard lock(list_mutex());
    TRY_ASSIGN(start, list_for_change(account_folder));
  }
  KnowledgeSyncResult counts;
  std::vector<FolderOutcome> outcomes;
  for (const Folder& folder : start) {
    if (folder.enabled) outcomes.push_back(sync_one(account_folder, server, folder, counts));
  }
  // The list as it is now: entries removed meanwhile stay removed, entries
  // added meanwhile stay as they were added.
  std::lock_guard lock(list_mutex());
  TRY_ASSIGN(std::vector<Folder> current, list_for_change(account_folder));
  for (Folder& folder : current) {
    for (const FolderOutcome& outcome : outcomes) {
      // The enabled flag is tested again on the current entry: a folder switched off during the
      // uploads keeps its stored state.
      if (same_pair(folder, outcome.dataset_id, outcome.path) && folder.enabled) apply(folder, outcome);
    }
  }
  TRY(knowledge_folder_save(account_folder, current));
  return counts;
}

void knowledge_walk_folder(const fs::path& folder, std::vector<fs::path>& files) {
  std::set<std::pair<dev_t, ino_t>> seen;
  walk(folder, files, seen);
}

std::optional<std::string> knowledge_file_signature(const fs::path& file) {
  struct stat metadata {};
  if (::stat(file.c_str(), &metadata) != 0) return std::nullopt;
  // Whole milliseconds, the rest cut off: 2048 bytes modified at 1700000000 s and 123456789 ns
  // give "2048:1700000000123". Times before 1970 become 0.
  const std::int64_t ms = static_cast<std::int64_t>(metadata.st_mtim.tv_sec) * 1000 + metadata.st_mtim.tv_nsec / 1'000'000;
  return std::to_string(static_cast<std::uint64_t>(metadata.st_size)) + ":" + std::to_string(ms < 0 ? 0 : ms);
}

}  // namespace zelqa::knowledge

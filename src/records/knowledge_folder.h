// The knowledge base's records: `Folder`, one watched folder as
// "knowledge/folders.json" and the folder commands carry it;
// `KnowledgeCredentialState`, whether a RAGFlow key is stored; and
// `KnowledgeSyncResult`, the counts of an upload or a sync. Keys, order and
// nulls are fixed here; the knowledge module decides when they are read and
// written.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_fields.h"
#include "base/result.h"

namespace zelqa::records {

struct Folder {
  std::string dataset_id;
  std::string path;
  bool enabled = true;
  std::uint64_t file_count = 0;
  std::optional<std::string> last_sync_at;
  std::optional<std::string> error;
  // The relative path of each uploaded file and its signature at that upload.
  std::map<std::string, std::string> files;

  friend bool operator==(const Folder&, const Folder&) = default;
};

// Reads a `Folder` from an object (unknown keys skipped; `lastSyncAt` and
// `error` missing or null read as none; `files` missing reads as empty, null
// is refused) or from an array of its values in key order, the last three of
// which may be left out. A key given twice and a value of the wrong type are
// refused; the error names the field.
base::FieldResult<Folder> read_folder(const nlohmann::json& value);
// All seven keys in record order, `lastSyncAt` and `error` as null when none.
nlohmann::ordered_json folder_to_json(const Folder& folder);
// The list as a JSON array of `Folder` objects (the command answers).
nlohmann::ordered_json folders_to_json(std::span<const Folder> folders);

// The text of "folders.json": the array indented by two spaces a level; an
// empty list is "[]". Fails only for text that is not UTF-8.
base::Result<std::string> folders_to_text(std::span<const Folder> folders);
// Reads "folders.json": exactly one JSON array of `Folder` records, only white
// space after it. The error names the first bad field.
base::Result<std::vector<Folder>> folders_from_text(std::string_view text);

// The counts of one upload or sync.
struct KnowledgeSyncResult {
  std::uint64_t uploaded = 0;
  std::uint64_t skipped = 0;
  std::uint64_t failed = 0;

  KnowledgeSyncResult& operator+=(const KnowledgeSyncResult& other) {
    uploaded += other.uploaded;
    skipped += other.skipped;
    failed += other.failed;
    return *this;
  }
  friend bool operator==(const KnowledgeSyncResult&, const KnowledgeSyncResult&) = default;
};

// {"uploaded", "skipped", "failed"}.
nlohmann::ordered_json sync_result_to_json(const KnowledgeSyncResult& counts);

// Whether a key is stored, and its masked form when one is.
struct KnowledgeCredentialState {
  bool configured = false;
  std::optional<std::string> masked;  // only when configured

  friend bool operator==(const KnowledgeCredentialState&, const KnowledgeCredentialState&) = default;
};

// {"configured"} or {"configured", "masked"}: `masked` only when configured.
nlohmann::ordered_json credential_state_to_json(const KnowledgeCredentialState& state);

}  // namespace zelqa::records

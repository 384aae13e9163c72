/*
 * Turns knowledge-folder records into JSON and back. Reading runs from text through the strict
 * parser to `read_folder` for each list element, and field errors become a `base::Result` at the
 * outermost call. Writing fills an `ordered_json`, whose insertion order is the key order of the
 * output. Folder keys are spelled in the field table, the reader and the writer, so a change to
 * one must reach all three.
 */
#include "records/knowledge_folder.h"

#include <array>

#include "base/json_strict.h"
#include "records/detail/record_text.h"

namespace zelqa::records {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// The order also gives each value its place in the array form. `["d1", "/data", true, 2]` stops
// after `fileCount` and leaves no sync time, no error and no files.
constexpr std::array<std::string_view, 7> kFolderFields = {"datasetId", "path",  "enabled", "fileCount",
                                                           "lastSyncAt", "error", "files"};
// The array form may leave out the three members that are not required.
constexpr base::RecordShape kFolderShape{"Folder", kFolderFields, 4};

base::FieldResult<std::map<std::string, std::string>> read_files(const json& value) {
  return base::read_map(value, base::read_string);
}

// Absence is written as null so that the key stays in the object.
ordered_json optional_json(const std::optional<std::string>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

}  // namespace

base::FieldResult<Folder> read_folder(const json& value) {
  TRY_ASSIGN(const auto f, base::FieldReader::record(value, kFolderShape));
  Folder folder;
  TRY_ASSIGN(folder.dataset_id, f.required("datasetId", base::read_string));
  TRY_ASSIGN(folder.path, f.required("path", base::read_string));
  TRY_ASSIGN(folder.enabled, f.required("enabled", base::read_bool));
  TRY_ASSIGN(folder.file_count, f.required("fileCount", base::read_integer<std::uint64_t>));
  TRY_ASSIGN(folder.last_sync_at, f.nullable("lastSyncAt", base::read_string));
  TRY_ASSIGN(folder.error, f.nullable("error", base::read_string));
  // Unlike the two nullable fields above, only a missing key gives the default here; a null goes
  // to `read_files` and is refused.
  TRY_ASSIGN(folder.files, f.or_default("files", read_files, {}));
  return folder;
}

ordered_json folder_to_json(const Folder& folder) {
  ordered_json out = ordered_json::object();
  out["datasetId"] = folder.dataset_id;
  out["path"] = folder.path;
  out["enabled"] = folder.enabled;
  out["fileCount"] = folder.file_count;
  out["lastSyncAt"] = optional_json(folder.last_sync_at);
  out["error"] = optional_json(folder.error);
  // std::map keeps the names in ascending byte order.
  ordered_json files = ordered_json::object();
  // Starting from `object()` makes an empty map come out as `{}`; a default-constructed value
  // would be null, which `read_folder` refuses.
  for (const auto& [name, signature] : folder.files) files[name] = signature;
  out["files"] = std::move(files);
  return out;
}

ordered_json folders_to_json(std::span<const Folder> folders) {
  ordered_json out = ordered_json::array();
  for (const Folder& folder : folders) out.push_back(folder_to_json(folder));
  return out;
}

base::Result<std::string> folders_to_text(std::span<const Folder> folders) {
  return detail::record_text(folders_to_json(folders), 2);
}

base::Result<std::vector<Folder>> folders_from_text(std::string_view text) {
  TRY_ASSIGN(const json value, base::parse_json_strict(text));
  return base::to_result(base::read_list(value, read_folder));
}

ordered_json sync_result_to_json(const KnowledgeSyncResult& counts) {
  ordered_json out = ordered_json::object();
  out["uploaded"] = counts.uploaded;
  out["skipped"] = counts.skipped;
  out["failed"] = counts.failed;
  return out;
}

ordered_json credential_state_to_json(const KnowledgeCredentialState& state) {
  ordered_json out = ordered_json::object();
  out["configured"] = state.configured;
  // A masked text is dropped while `configured` is false, even if one is set.
  if (state.configured && state.masked) out["masked"] = *state.masked;
  return out;
}

}  // namespace zelqa::records

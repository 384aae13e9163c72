/*
 * Turns one element of a server reply at a time into the JSON record the page reads, keeping
 * nothing between calls. The record builders read the element through small lookup helpers that
 * answer null or zero for what is absent, so a sparse element still gives a record with its full
 * set of members. A document record also works out where a local copy would lie and looks on disk
 * for it.
 */
#include "knowledge/ragflow_records.h"

#include <cstdint>
#include <limits>
#include <system_error>

#include "base/ascii.h"
#include "base/json_fields.h"
#include "base/utf8.h"
#include "knowledge/ragflow_client.h"

namespace zelqa::knowledge {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// The member, or nullptr when the element is no object or lacks it.
const json* member(const json& element, std::string_view name) { return base::find_member(element, name); }

// The value is copied with whatever JSON type the server gave it, so a numeric id stays a number
// in the record.
json member_or_null(const json& element, std::string_view name) {
  const json* value = member(element, name);
  return value != nullptr ? *value : json(nullptr);
}

// The first of the names that is present (null included), else null.
json first_present(const json& element, std::initializer_list<std::string_view> names) {
  // The order of the names is their priority, and a null ends the search: {"content": null,
  // "content_with_weight": "x"} gives null, not "x".
  for (std::string_view name : names) {
    if (const json* value = member(element, name)) return *value;
  }
  return nullptr;
}

// A JSON integer without fraction or exponent that is 0 or more.
std::optional<std::uint64_t> non_negative(const json* value) {
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  // Asked before the signed read, because a value above the signed 64-bit maximum would come out
  // negative there and be refused.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  const auto n = value->get<std::int64_t>();
  if (n < 0) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

// An absent count, -1, 2.5 and the string "7" all become 0, so the page cannot tell them from a
// real zero.
std::uint64_t count_member(const json& element, std::string_view name) {
  return non_negative(member(element, name)).value_or(0);
}

double number_member(const json& element, std::string_view name) {
  const json* value = member(element, name);
  if (value == nullptr || !value->is_number()) return 0.0;
  return value->get<double>();
}

}  // namespace

json ragflow_dataset_record(const json& element) {
  json out = json::object();
  out["chunkCount"] = count_member(element, "chunk_count");
  out["createdAt"] = member_or_null(element, "create_date");
  out["description"] = member_or_null(element, "description");
  out["documentCount"] = count_member(element, "document_count");
  out["id"] = member_or_null(element, "id");
  out["name"] = member_or_null(element, "name");
  out["updatedAt"] = member_or_null(element, "update_date");
  return out;
}

// Finished progress outranks the run word: progress 1.0 with run "4" is "ready", while progress
// 0.4 with run "4" is "failed". Words not listed here, and a missing run, end as "waiting".
std::string document_status(const json& element) {
  std::string run;
  if (const json* value = member(element, "run")) {
    // Dumping a number gives its digits, so run 3 and run "3" compare alike below.
    run = value->is_string() ? value->get<std::string>() : value->dump();
  }
  // Every status word is ASCII, and no other character lower-cases to an
  // ASCII letter of them, so ASCII lower-casing decides as the full mapping.
  run = base::ascii_lowercase(run);
  if (number_member(element, "progress") >= 1.0) return "ready";
  if (run == "3" || run == "done") return "ready";
  if (run == "1" || run == "running") return "parsing";
  if (run == "4" || run == "fail") return "failed";
  return "waiting";
}

std::optional<fs::path> original_copy_path(const fs::path& account_folder, std::string_view dataset_id,
                                           std::string_view name) {
  // Checked before any path is built, since the id becomes a folder name and ".." would climb out
  // of "originals".
  if (!is_plain_dataset_id(dataset_id)) return std::nullopt;
  // The server's name may carry folders written either way; only its last
  // part names the copy, and it must stay one plain name.
  const auto cut = name.find_last_of("/\\");
  const std::string_view last = cut == std::string_view::npos ? name : name.substr(cut + 1);
  // "a/b\c.pdf" leaves "c.pdf", whereas "docs/" leaves an empty part and so gets no path.
  if (!is_plain_dataset_id(last)) return std::nullopt;
  return account_folder / "knowledge" / "originals" / fs::path(std::string(dataset_id)) / fs::path(std::string(last));
}

json ragflow_document_record(const json& element, const fs::path& account_folder, std::string_view dataset_id) {
  json out = json::object();
  out["chunkCount"] = count_member(element, "chunk_count");
  out["createdAt"] = member_or_null(element, "create_date");
  out["datasetId"] = std::string(dataset_id);
  out["id"] = member_or_null(element, "id");
  const std::string name = base::member_string_or(element, "name");
  json local = nullptr;
  if (const auto copy = original_copy_path(account_folder, dataset_id, name)) {
    std::error_code ec;
    // The link itself is examined, not its target, so a dangling link still counts as a copy. A
    // failed look-up leaves localPath null instead of throwing.
    if (fs::exists(fs::symlink_status(*copy, ec))) local = base::lossy_utf8_per_part(copy->native());
  }
  out["localPath"] = std::move(local);
  out["name"] = name;
  out["progress"] = number_member(element, "progress");
  out["sizeBytes"] = count_member(element, "size");
  out["status"] = document_status(element);
  out["tokenCount"] = count_member(element, "token_count");
  return out;
}

json ragflow_chunk(const json& element) {
  json out = json::object();
  out["content"] = first_present(element, {"content", "content_with_weight"});
  out["datasetId"] = first_present(element, {"dataset_id", "kb_id"});
  out["documentId"] = member_or_null(element, "document_id");
  out["documentName"] = first_present(element, {"document_name", "document_keyword", "docnm_kwd"});
  out["id"] = member_or_null(element, "id");
  json page = nullptr;
  const json* positions = member(element, "positions");
  // Only the first number of the first position is used, counted from 0 there and from 1 in the
  // record: [[4, 10, 20]] gives page 5. Any other shape leaves the page null.
  if (positions != nullptr && positions->is_array() && !positions->empty()) {
    const json& first = positions->front();
    if (first.is_array() && !first.empty()) {
      // The largest 64-bit value is refused because adding 1 would wrap it to page 0.
      const auto start = non_negative(&first.front());
      if (start && *start < std::numeric_limits<std::uint64_t>::max()) page = *start + 1;
    }
  }
  out["page"] = std::move(page);
  out["similarity"] = number_member(element, "similarity");
  return out;
}

}  // namespace zelqa::knowledge

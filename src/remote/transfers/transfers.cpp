/*
 * Copies files between servers, or from a server to the desktop, as a resumable job whose whole
 * state lives in a JSON record. Creating a transfer stores the manifest; resuming checks it
 * against a fresh export, settles the destination, runs the relay and lets the receiving runner
 * finish the import. The record moves from "preparing" through "running" and "verifying" to
 * "complete" or "failed", and is saved at each step so that a later call can pick it up. The
 * operation guard keeps runs inside this program apart, while the progress file tells of a relay
 * that may have outlived an earlier run. Listing combines records, progress files and held guards.
 */
#include "remote/transfers/transfers.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "base/atomic_file.h"
#include "base/json_fields.h"
#include "base/json_strict.h"
#include "base/read_file.h"
#include "base/uuid.h"
#include "remote/compute/personal_compute.h"
#include "remote/connection/servers.h"
#include "remote/connection/ssh_connection.h"
#include "remote/connection/ssh_runtime.h"

namespace zelqa::remote::transfers {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view kClockBefore1970Text = "系统时间早于 1970 年";
constexpr std::size_t kListLimit = 100;

fs::path transfers_dir(const fs::path& home) { return home / "transfers"; }
fs::path record_path(const fs::path& home, std::string_view id) {
  return transfers_dir(home) / (std::string(id) + ".json");
}
// Lies in the same folder as the records and also ends in ".json", so transfer_list has to filter
// it out by its longer suffix.
fs::path progress_path(const fs::path& home, std::string_view id) {
  return transfers_dir(home) / (std::string(id) + ".progress.json");
}

std::string system_text(int error) { return std::system_category().message(error); }

base::Result<double> now_seconds(const base::Clock& clock) {
  const double seconds = std::chrono::duration<double>(clock.wall_now().time_since_epoch()).count();
  if (seconds < 0) return base::fail(std::string(kClockBefore1970Text));
  return seconds;
}

// Sorted by name in byte order, equal names keeping their order.
json sorted_manifest(json files) {
  // The order has to be reproducible because run_transfer compares a fresh export with the stored
  // manifest by plain equality. Without sorting, the same files listed in another order would
  // count as a changed source.
  std::stable_sort(files.begin(), files.end(), [](const json& a, const json& b) {
    return base::member_string_or(a, "name") < base::member_string_or(b, "name");
  });
  return files;
}

// A name the relay could be led outside its destination by: absolute, with a
// backslash, a NUL or a ".." part.
bool hostile_name(const json& entry) {
  const std::string name = base::member_string_or(entry, "name");
  if (name.starts_with('/') || name.find('\\') != std::string::npos ||
      name.find('\0') != std::string::npos)
    return true;
  std::size_t start = 0;
  // Compares whole parts between slashes, so "a/../b" is refused at its second part while "a..b"
  // passes. The bound includes name.size() so that the part after the last slash is looked at too.
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('/', start), name.size());
    if (std::string_view(name).substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

base::Result<std::uint64_t> manifest_bytes(const json& files) {
  std::uint64_t total = 0;
  for (const json& entry : files) {
    const std::uint64_t size =
        base::member_unsigned(entry, "size").value_or(std::numeric_limits<std::uint64_t>::max());
    // Compares before adding, because unsigned addition would wrap around silently. With a total
    // of 10 and a size of the maximum minus 5, only the maximum minus 10 is left, so the sum is
    // refused.
    if (size > std::numeric_limits<std::uint64_t>::max() - total)
      return base::fail(std::string(kTransferSizeInvalidText));
    total += size;
  }
  return total;
}

// The export's answer as a manifest: a sorted array whose names stay beneath
// the destination.
base::Result<json> manifest_of(json answer) {
  // The array test comes first and short-circuits, so the names are looked at only in a real list.
  if (!answer.is_array() || std::ranges::any_of(answer, hostile_name))
    return base::fail(std::string(kManifestInvalidText));
  return sorted_manifest(std::move(answer));
}

base::Result<json> read_json_file(const fs::path& path) {
  auto content = base::read_whole_file(path);
  if (!content) return base::fail(system_text(content.error()));
  return base::parse_json_strict(*content);
}

// The progress file's content, or null when it is missing or no JSON.
json read_progress(const fs::path& home, std::string_view id) {
  auto content = base::read_whole_file(progress_path(home, id));
  if (!content) return nullptr;
  auto progress = base::parse_json_strict(*content);
  return progress ? std::move(*progress) : json(nullptr);
}

// A relay still writes the progress: "running" and renewed within 90 s.
base::Result<bool> progress_is_fresh(const fs::path& home, std::string_view id,
                                     const base::Clock& clock) {
  const json progress = read_progress(home, id);
  TRY_ASSIGN(const double now, now_seconds(clock));
  if (base::member_or_null(progress, "state") != "running") return false;
  // A missing "updated" counts as 0, which makes the progress look very old and lets the transfer
  // go on.
  const double at = base::member_number(progress, "updated").value_or(0.0);
  // With "updated" at 1000 the relay counts as alive at 1089 (89 < 90) and no longer at 1090. A
  // time stamp ahead of this clock gives a negative age and so also counts as fresh.
  return now - at < static_cast<double>(kProgressFreshness.count());
}

// Steps 6 to 13 of a run; a failure here leaves the record "failed".
base::Result<json> run_transfer(const TransferContext& context, std::string_view id, json& record) {
  // The record is changed in place through the reference, so a destination found before a failure
  // is still in it when transfer_resume saves the "failed" state.
  const fs::path& home = context.servers.home();
  if (!record.contains("source") || !record["source"].is_string())
    return base::fail(std::string(kTransferSourceInvalidText));
  const std::string source = record["source"].get<std::string>();
  const json target = record.value("target", json());
  const json body = record.value("body", json());

  TRY_ASSIGN(json exported, context.export_archive(source, body));
  if (!exported.is_array()) return base::fail(std::string(kManifestInvalidText));
  // Equality covers every field of every entry, not just the names. The fresh list needs no name
  // check of its own: create_transfer checked the stored one, and a list equal to it has the same
  // names.
  if (sorted_manifest(std::move(exported)) != record.value("files", json()))
    return base::fail(std::string(kTransferSourceChangedText));

  // The destination is settled once and then kept in the record. A retry therefore returns to the
  // same folder, where the files already copied are, instead of preparing another one.
  if (!record.contains("destination") || record["destination"].is_null()) {
    if (target.is_string()) {
      // The body is whatever source description the caller gave, and value() throws on JSON that
      // is not an object, hence the test.
      const json context_value = body.is_object() ? body.value("context", json()) : json();
      TRY_ASSIGN(const json prepared,
                 run_runner_operation(context, target.get<std::string>(), "import_prepare",
                                      json{{"bytes", record.value("bytes", json())},
                                           {"context", context_value},
                                           {"id", id}}));
      if (!prepared.is_object() || !prepared.contains("path") || !prepared["path"].is_string())
        return base::fail(std::string(kReceivingFolderInvalidText));
      record["destination"] = prepared["path"];
    } else {
      const fs::path folder = home / "server-results" / std::string(id);
      std::error_code error;
      // An existing folder is no error here, so a retry whose earlier attempt stopped right after
      // this step gets through.
      fs::create_directories(folder, error);
      if (error) return base::fail(error.message());
      record["destination"] = folder.string();
    }
  }

  // The progress file named here is the one progress_is_fresh and transfer_list read. The time
  // budget of 43200 seconds is 12 hours.
  json relay_request = {{"destination", record["destination"]},
                        {"files", record.value("files", json::array())},
                        {"kind", "transfer"},
                        {"local", !target.is_string()},
                        {"progressFile", progress_path(home, id).string()},
                        {"resume", true},
                        {"timeoutSeconds", kRelayBudgetSeconds}};
  // The connection details go into the request, not into the record, so they are looked up anew
  // for each attempt and are not written to the transfer's file.
  TRY_ASSIGN(relay_request["source"],
             connection::ssh_connection_for(context.servers.store(), home, source));
  relay_request["target"] = nullptr;
  if (target.is_string()) {
    TRY_ASSIGN(
        relay_request["target"],
        connection::ssh_connection_for(context.servers.store(), home, target.get<std::string>()));
  }

  // Saved before the relay starts: if the program ends during the copy, the file still says
  // "running", and the next resume then consults the progress before starting a second relay.
  record["state"] = "running";
  TRY(save_transfer_record(home, id, record));
  TRY_ASSIGN(const json relayed,
             connection::ssh_runtime_call(
                 context.servers.pool(), connection::RuntimePath::one_call, context.servers.node(),
                 relay_script_path(context.servers.script()), relay_request));
  // From here on the freshness check no longer applies, since it looks at "running" alone. A
  // resume that finds "verifying" goes through the whole run again, with the relay asked to
  // resume.
  record["state"] = "verifying";
  TRY(save_transfer_record(home, id, record));

  const json copied = relayed.is_object() ? relayed.value("files", json()) : json();
  json answer;
  // A server target has its runner complete the import with the relay's file list. The desktop has
  // no runner to ask, so the answer is built here from the number of copied files and the folder.
  if (target.is_string()) {
    TRY_ASSIGN(answer, run_runner_operation(context, target.get<std::string>(), "import_finish",
                                            json{{"files", copied}, {"id", id}}));
    if (!answer.is_object()) return base::fail(connection::kRuntimeInvalidText);
  } else {
    answer = json{{"files", copied.is_array() ? json(copied.size()) : json()},
                  {"path", record["destination"]}};
  }
  answer["transferId"] = id;
  return answer;
}

}  // namespace

base::Result<json> run_runner_operation(const TransferContext& context, std::string_view server_id,
                                        std::string_view operation, const json& body) {
  if (context.runner_operation) return context.runner_operation(server_id, operation, body);
  return compute::personal_compute_operation(context.servers, server_id, operation, body, false,
                                             std::nullopt);
}

fs::path relay_script_path(const fs::path& client_script) {
  return client_script.parent_path() / "relay.cjs";
}

base::Result<void> save_transfer_record(const fs::path& home, std::string_view id,
                                        const json& record) {
  std::error_code error;
  fs::create_directories(transfers_dir(home), error);
  if (error) return base::fail(error.message());
  std::string text;
  // nlohmann's dump() throws on text that is not valid UTF-8. Catching it turns that into an
  // ordinary error before the write starts, so the previous record stays as it was.
  try {
    text = record.dump();
  } catch (const json::exception& failure) {
    return base::fail(failure.what());
  }
  // The temporary file ends in ".tmp", so one left in the folder is not taken for a record by
  // transfer_list.
  return base::write_file_atomically(
      record_path(home, id), text,
      {.temporary_name = base::TemporaryName{.prefix = std::string(id) + "-", .suffix = ".tmp"}});
}

base::Result<std::string> create_transfer(const TransferContext& context,
                                          std::string_view source_id,
                                          std::optional<std::string> target_id,
                                          const json& source) {
  TRY_ASSIGN(json exported, context.export_archive(source_id, source));
  TRY_ASSIGN(json files, manifest_of(std::move(exported)));
  // Has to come before the record is built, which moves the list away.
  TRY_ASSIGN(const std::uint64_t bytes, manifest_bytes(files));
  const std::string id = base::new_uuid_text();
  TRY_ASSIGN(const double created, now_seconds(*context.clock));
  // A null target stands for the desktop. JSON has no infinity or NaN, so a creation time that is
  // not finite is stored as null, and transfer_list then sorts it as 0, behind the dated ones.
  const json record = {{"body", source},
                       {"bytes", bytes},
                       {"created", std::isfinite(created) ? json(created) : json()},
                       {"files", std::move(files)},
                       {"id", id},
                       {"source", source_id},
                       {"state", "preparing"},
                       {"target", target_id ? json(*target_id) : json()}};
  TRY(save_transfer_record(context.servers.home(), id, record));
  return id;
}

base::Result<json> transfer_start(const TransferContext& context, std::string_view source_id,
                                  std::optional<std::string> target_id, const json& source) {
  // The record is on disk before the copy begins, so a failure after this point leaves an id that
  // can be resumed, while a failure in here leaves no transfer behind.
  TRY_ASSIGN(const std::string id,
             create_transfer(context, source_id, std::move(target_id), source));
  return transfer_resume(context, id);
}

base::Result<json> transfer_resume(const TransferContext& context, std::string_view id) {
  // The id becomes part of a file name, so it must parse as a UUID before any path is built from
  // it.
  if (!base::Uuid::parse(id)) return base::fail(std::string(kTransferIdInvalidText));
  // Taken before the record is read and held until the function returns, so that the state read
  // below, the run and the last save belong to one holder. Its key is also what transfer_list
  // looks for among the running ones.
  TRY_ASSIGN(const compute::OperationGuard guard, context.running.operation_guard(id));
  const fs::path& home = context.servers.home();
  TRY_ASSIGN(json record, read_json_file(record_path(home, id)));
  // The value() calls below throw on anything but an object.
  if (!record.is_object()) return base::fail(std::string(kManifestInvalidText));
  const json state = record.value("state", json());
  // Repeating a finished transfer returns the stored answer without contacting a server or copying
  // again.
  if (state == "complete") return record.value("result", json());
  if (state == "running") {
    TRY_ASSIGN(const bool fresh, progress_is_fresh(home, id, *context.clock));
    if (fresh) return base::fail(std::string(kTransferStillRunningText));
  }

  auto answer = run_transfer(context, id, record);
  // The bare message goes into the record, while the caller gets it wrapped with the id and the
  // advice to retry. If this save fails too, the caller sees the save's error instead.
  if (!answer) {
    record["state"] = "failed";
    record["error"] = answer.error().message;
    TRY(save_transfer_record(home, id, record));
    return base::fail("传输 " + std::string(id) + " 未完成：" + answer.error().message +
                      "。已保留进度，可在数据传输记录中重试；原文件未改动");
  }
  record["state"] = "complete";
  record["result"] = *answer;
  // Clears the message a failed earlier attempt may have left in the record.
  record["error"] = nullptr;
  TRY(save_transfer_record(home, id, record));
  return std::move(*answer);
}

base::Result<json> transfer_list(const fs::path& home, compute::RunningOperations& running) {
  const fs::path folder = transfers_dir(home);
  std::error_code error;
  // Before the first transfer the folder does not exist, which is an empty list and no error.
  // symlink_status does not follow links, so a dangling link counts as present and is reported as
  // an error by the iterator below.
  if (!fs::exists(fs::symlink_status(folder, error))) return json::array();
  fs::directory_iterator entries(folder, error);
  if (error) return base::fail(error.message());
  std::vector<json> records;
  // increment() sets the error and turns the iterator into the end on failure, so the loop simply
  // stops. The check after the loop is what tells that from a complete listing.
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    const std::string name = entries->path().filename().string();
    if (entries->path().extension() != ".json" || name.ends_with(".progress.json")) continue;
    auto content = base::read_whole_file(entries->path());
    // One unreadable or damaged record is left out rather than failing the whole list.
    if (!content) continue;
    auto record = base::parse_json_strict(*content);
    if (!record || !record->is_object()) continue;
    records.push_back(std::move(*record));
  }
  if (error) return base::fail(error.message());

  TRY_ASSIGN(const std::vector<std::string> held, running.running_keys());
  for (json& record : records) {
    const std::string id = base::member_string_or(record, "id");
    json progress = read_progress(home, id);
    if (!progress.is_null()) record["progress"] = std::move(progress);
    // Changes the listed copy alone; the file keeps "running", which transfer_resume needs for its
    // freshness check.
    if (record.value("state", json()) == "running" && std::ranges::find(held, id) == held.end())
      record["state"] = "interrupted";
    record.erase("files");
    record.erase("body");
  }
  const auto created = [](const json& record) {
    return base::member_number(record, "created").value_or(0.0);
  };
  // Newest first, and cut afterwards: of 250 records the 150 oldest are dropped. Cutting before
  // sorting would keep whichever ones the folder happened to yield first.
  std::ranges::stable_sort(records,
                           [&](const json& a, const json& b) { return created(a) > created(b); });
  if (records.size() > kListLimit) records.resize(kListLimit);
  return json(std::move(records));
}

}  // namespace zelqa::remote::transfers

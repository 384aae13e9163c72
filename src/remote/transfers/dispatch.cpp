/*
 * Picks one server for a task, copies the task's sources there when they live elsewhere, and
 * submits the job. A first request scores the candidates and writes a record that binds the task
 * id to the chosen host and the original spec. The record is then filled step by step, transfer
 * ids first and the final spec last, so an interrupted request can go on from what was stored. A
 * later request with the same id skips the scoring and submits to the recorded host.
 */
#include "remote/transfers/dispatch.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <system_error>
#include <utility>

#include "base/ascii.h"
#include "base/json_fields.h"
#include "base/json_strict.h"
#include "base/read_file.h"
#include "remote/compute/server_metrics.h"
#include "remote/connection/servers.h"
#include "remote/conversation/json_record.h"

namespace zelqa::remote::transfers {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::size_t kTaskIdMostBytes = 80;
// Each active task outweighs any realistic sum of idle cores and free GiB.
constexpr double kActiveTaskWeight = 1'000'000;
// Larger than realistic core and memory sums but a tenth of one active task, so a host short of
// idle cores still ranks above one with a queued or running task.
constexpr double kShortOfIdleCoresPenalty = 100'000;
constexpr double kBytesPerMib = 1024.0 * 1024.0;
constexpr double kBytesPerGib = 1024.0 * 1024.0 * 1024.0;

base::Result<json> server_metrics(const DispatchContext& context, std::string_view server) {
  // A callback in the context takes the place of the real metrics query.
  if (context.metrics) return context.metrics(server);
  return compute::ssh_server_metrics(context.transfer.servers, server, false);
}

bool valid_task_id(const std::string& id) { return base::is_plain_id(id, kTaskIdMostBytes); }

// The source names of a spec: an array of texts, possibly empty.
base::Result<std::vector<std::string>> source_names(const json& spec) {
  auto names = base::read_list(base::member_or_null(spec, "sources"), base::read_string);
  if (!names) return base::fail(std::string(kSourcesInvalidText));
  return std::move(*names);
}

// A key whose integer order is the total order of the 64-bit floats.
std::int64_t total_order_key(double value) {
  auto bits = std::bit_cast<std::int64_t>(value);
  // For a negative value the shift yields all ones, then 0x7FFF…, so every bit but the sign flips;
  // positive values stay as they are. Larger magnitudes thus sort lower: -2.0 becomes 0xBFFF… and
  // -1.0 becomes 0xC00F…, which is the greater signed integer.
  bits ^= static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
  return bits;
}

struct Scored {
  std::string host;
  double score;
};

// The candidate's score, or the reason it cannot take the task.
std::expected<double, std::string> score_candidate(const DispatchContext& context,
                                                   const std::string& host, const json& spec) {
  // The cheap refusals come first: metrics and the job list are fetched only from a host whose
  // runner reports protection and lists the image.
  auto status = run_runner_operation(context.transfer, host, "status", json::object());
  if (!status) return std::unexpected(status.error().message);
  if (!status->is_object()) return std::unexpected(std::string(kIsolationUnavailableText));
  if (base::member_or_null(*status, "protection").is_null()) {
    return std::unexpected(base::member_string_or(*status, "error", kIsolationUnavailableText));
  }
  const json images = base::member_or_null(*status, "images");
  const json image = base::member_or_null(spec, "image");
  if (!images.is_array() || std::ranges::find(images, image) == images.end())
    return std::unexpected(std::string(kImageNotApprovedText));

  auto metrics = server_metrics(context, host);
  if (!metrics) return std::unexpected(metrics.error().message);
  const double cores = base::member_number(*metrics, "logicalCores").value_or(0);
  const json busy = base::member_or_null(*metrics, "cpuPercent");
  // 25 percent busy gives 0.75 idle. A missing figure counts as fully busy, so the host can still
  // be chosen but gets no credit for idle cores.
  const double idle = busy.is_number() ? 1 - busy.get<double>() / 100 : 0;
  const double total = base::member_number(*metrics, "memoryTotal").value_or(0);
  const double used = base::member_number(*metrics, "memoryUsed").value_or(0);
  // A spec without a number here needs more than any host has, so each candidate is refused rather
  // than the need taken as zero. The memory default below works the same way.
  const double needed_cores =
      base::member_number(spec, "cpu").value_or(std::numeric_limits<double>::max());
  // This compares with all logical cores, not the idle ones; a busy but large enough host stays in
  // and only loses score.
  if (needed_cores > cores) return std::unexpected(std::string(kResourcesShortText));
  const double needed_bytes =
      base::member_number(spec, "memoryMb").value_or(std::numeric_limits<double>::infinity()) *
      kBytesPerMib;
  if (needed_bytes > total - used) return std::unexpected(std::string(kResourcesShortText));

  auto jobs = run_runner_operation(context.transfer, host, "jobs", json::object());
  if (!jobs) return std::unexpected(jobs.error().message);
  double active = 0;
  if (jobs->is_array()) {
    // Queued jobs weigh as much as running ones, since they will claim the host as well.
    active = static_cast<double>(std::ranges::count_if(*jobs, [](const json& job) {
      const json state = base::member_or_null(job, "state");
      return state == "queued" || state == "running";
    }));
  }
  const double idle_cores = cores * idle;
  // With 16 cores at 25 percent load and 40 GiB free, idle_cores is 12 and the score 52. A task
  // needing 14 cores brings it to -99,948; one active task instead brings it to -999,948.
  return idle_cores + (total - used) / kBytesPerGib - kActiveTaskWeight * active -
         (idle_cores < needed_cores ? kShortOfIdleCoresPenalty : 0);
}

// "host：reason" per excluded candidate, in the candidates' order.
std::string excluded_rendering(const json& excluded) {
  std::string text;
  for (const json& entry : excluded) {
    if (!text.empty()) text += "；";
    text += base::member_string_or(entry, "host") + "：" + base::member_string_or(entry, "reason");
  }
  return text;
}

// Of two first requests (also from two program instances) exactly one
// binds the task id, and a repeated request never reads half a record.
base::Result<void> create_record(const fs::path& path, const json& record) {
  TRY_ASSIGN(const bool created,
             conversation::create_file_once(
                 path, record.dump(-1, ' ', false, json::error_handler_t::replace)));
  // False means the file was already there, so another request owns the id and this one must not
  // overwrite its host.
  if (!created) return base::fail(std::string(kDispatchPreparingText));
  return base::ok();
}

// A request whose task id has a record: the same original spec continues on
// the recorded server.
base::Result<json> repeated_request(const DispatchContext& context, const fs::path& path,
                                    const json& spec) {
  const auto content = base::read_whole_file(path);
  if (!content) return base::fail(base::os_error_text(content.error()));
  auto read = base::parse_json_strict(*content);
  if (!read) return base::fail(std::string(kDispatchRecordBrokenText));
  json record = std::move(*read);
  // The comparison covers the whole spec but ignores the order of object keys. Any changed value,
  // such as another `cpu`, is refused, because the record stands for the first spec only.
  if (!record.is_object() || !record.contains("original") || record["original"] != spec)
    return base::fail(std::string(kTaskIdTakenText));
  // Finishes whatever the first request left undone, such as a transfer that was created but not
  // completed.
  TRY_ASSIGN(const json prepared, prepared_run_record(context, path, record));
  // Still needs its own check: a record that already has its spec returns from the preparation
  // without the host being looked at.
  const json host = record["host"];
  if (!host.is_string()) return base::fail(std::string(kRecordWithoutHostText));
  TRY_ASSIGN(json job,
             run_runner_operation(context.transfer, host.get<std::string>(), "submit", prepared));
  // No candidate was scored this time, hence the empty `excluded`.
  return json{{"excluded", json::array()}, {"host", host}, {"job", std::move(job)}};
}

}  // namespace

// Turns the original spec into the one the target can run, and updates both `record` and its file
// on the way. Calling it again after a failure reuses the transfers already recorded.
base::Result<json> prepared_run_record(const DispatchContext& context, const fs::path& record_path,
                                       json& record) {
  // A stored spec is complete, as it is written only after the last transfer, so it is returned
  // unchanged.
  if (const json stored = base::member_or_null(record, "spec"); !stored.is_null()) return stored;
  const json host = base::member_or_null(record, "host");
  if (!host.is_string()) return base::fail(std::string(kPreparedWithoutHostText));
  const std::string target = host.get<std::string>();
  const json original = base::member_or_null(record, "original");
  const std::string source_host = base::member_string_or(original, "sourceHost");
  TRY_ASSIGN(const std::vector<std::string> sources, source_names(original));

  json prepared = original;
  // When the sources already live on the target, the original spec is used as it is, without
  // copies or new mounts.
  if (source_host != target && !sources.empty()) {
    if (!record["transfers"].is_object()) record["transfers"] = json::object();
    json new_sources = json::array();
    json mounts = json::object();
    for (const std::string& name : sources) {
      const json stored = base::member_or_null(record["transfers"], name);
      std::string id;
      if (stored.is_string()) {
        id = stored.get<std::string>();
      } else {
        const json description = {{"context", base::member_or_null(original, "context")},
                                  {"path", "."},
                                  {"source", name}};
        TRY_ASSIGN(id, create_transfer(context.transfer, source_host, target, description));
        record["transfers"][name] = id;
        // Saved before the copy starts: if transfer_resume fails, the next attempt finds this id
        // and resumes the same transfer instead of creating another.
        TRY(conversation::write_json_atomic(record_path, record));
      }
      TRY_ASSIGN(const json copied, transfer_resume(context.transfer, id));
      const json registered = base::member_or_null(copied, "source");
      if (!registered.is_string()) return base::fail(std::string(kTransferUnregisteredText));
      new_sources.push_back(registered);
      // Mounts keep the original name as key and point to the name registered on the target, so
      // the task's own names still resolve after the copy.
      mounts[name] = registered;
    }
    prepared["sources"] = std::move(new_sources);
    prepared["mounts"] = std::move(mounts);
  }
  record["spec"] = prepared;
  TRY(conversation::write_json_atomic(record_path, record));
  return prepared;
}

base::Result<json> dispatch_schedule(const DispatchContext& context,
                                     const std::vector<std::string>& hosts, const json& spec) {
  if (hosts.empty()) return base::fail(std::string(kNoCandidatesText));
  const json id = base::member_or_null(spec, "id");
  if (!id.is_string()) return base::fail(std::string(kStableTaskIdMissingText));
  const std::string task_id = id.get<std::string>();
  // The id becomes a file name below, so it has to pass this check before the path is built.
  if (!valid_task_id(task_id)) return base::fail(std::string(compute::kTaskIdInvalidText));

  const fs::path folder = context.transfer.servers.home() / "ssh-dispatch";
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return base::fail(error.message());
  const fs::path path = folder / (task_id + ".json");
  // Keyed by the record's path and held until return, the guard covers everything from the lookup
  // to the submission for one task id. Other ids are not held up.
  TRY_ASSIGN(const compute::OperationGuard guard,
             context.transfer.running.operation_guard("dispatch:" + path.string()));

  // symlink_status does not follow links, so even a dangling link at this path counts as an
  // existing record.
  if (fs::exists(fs::symlink_status(path, error))) return repeated_request(context, path, spec);

  TRY_ASSIGN(const std::vector<std::string> sources, source_names(spec));
  if (!sources.empty()) {
    const std::string source_host = base::member_string_or(spec, "sourceHost");
    // Source names are checked on the source host before any candidate is asked; one unregistered
    // name ends the request with no record written.
    TRY_ASSIGN(const json status,
               run_runner_operation(context.transfer, source_host, "status", json::object()));
    const json registered = base::member_or_null(status, "sources");
    if (std::ranges::any_of(sources, [&](const std::string& name) {
          return base::member_or_null(registered, name).is_null();
        }))
      return base::fail(std::string(kSourcesUnregisteredText));
  }

  json excluded = json::array();
  std::vector<Scored> scored;
  for (const std::string& host : hosts) {
    // A refusing or unreachable candidate is set aside with its reason and does not stop the
    // others.
    auto score = score_candidate(context, host, spec);
    if (score)
      scored.push_back({host, *score});
    else
      excluded.push_back({{"host", host}, {"reason", std::move(score.error())}});
  }
  // Highest score first; equal scores keep the caller's order of hosts. Comparing integer keys
  // keeps the ordering consistent even for a NaN, which plain `>` on doubles would not.
  std::ranges::stable_sort(scored, [](const Scored& a, const Scored& b) {
    return total_order_key(a.score) > total_order_key(b.score);
  });
  if (scored.empty())
    return base::fail(std::string(kNoUsableCandidateText) + excluded_rendering(excluded));

  const std::string& chosen = scored.front().host;
  json record = {{"host", chosen}, {"original", spec}, {"transfers", json::object()}};
  // Written before any transfer or submission, so from here on a repeated request stays with this
  // host, even if the loads have changed.
  TRY(create_record(path, record));
  TRY_ASSIGN(const json prepared, prepared_run_record(context, path, record));
  auto job = run_runner_operation(context.transfer, chosen, "submit", prepared);
  // A failed reply does not prove that the job was not accepted. The record stays in place, and
  // the text names the host and the id so that the user can check there before trying again.
  if (!job) {
    return base::fail("提交到 " + chosen + " 的任务 " + id.dump() +
                      " 未获确认，请在该服务器刷新核对，禁止自动重复提交：" + job.error().message);
  }
  return json{{"excluded", std::move(excluded)}, {"host", chosen}, {"job", std::move(*job)}};
}

}  // namespace zelqa::remote::transfers

/*
 * Takes a research task from a request to a record on disk and then to one queued prompt in the
 * agent's conversation. `research_handoff_run` checks access and logs both ends, and
 * `handoff_checked` does the work in between. Fields, home folder, readiness marker and workspace
 * table are checked before the record is written; marker and conversation are checked again
 * afterwards, since both may change in the meantime. The record comes before the prompt, so a
 * failed post leaves it in place and the same request can be repeated.
 */
#include "research/research_handoff.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "app/local_path.h"
#include "base/atomic_file.h"
#include "base/json_fields.h"
#include "base/json_strict.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "os/unique_fd.h"
#include "research/detail/research_file_read.h"

namespace zelqa::research {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Counted in characters by `check_text_field`; the other size limits here are in bytes.
constexpr std::size_t kSummaryMaxChars = 512;
constexpr std::size_t kContextMaxBytes = 1'500'000;
constexpr std::size_t kProjectMaxBytes = 8192;
constexpr std::size_t kRecordMaxBytes = 2'097'152;
constexpr std::size_t kMarkerMaxBytes = 8192;
constexpr std::size_t kWorkspaceMaxBytes = 8'388'608;
constexpr std::int64_t kMarkerFreshMs = 20'000;

constexpr std::string_view kBindingsFolder = "workflow-bindings";
constexpr std::string_view kRecordsFolder = "research-handoffs";

base::Result<void> fail_with(std::string_view text) { return base::fail(std::string(text)); }

struct HandoffLock {
  std::mutex mutex;
  // A hand-off that broke off while holding the lock leaves it unusable.
  bool broken = false;
};

HandoffLock& handoff_lock() {
  static HandoffLock lock;
  return lock;
}

// The id becomes a folder name in `keep_record`, so dots and slashes must stay out: `..` or `a/b`
// would name another place than one folder directly below `research-handoffs`.
bool is_session_id(std::string_view id) {
  return !id.empty() && id.size() <= 128 && std::ranges::all_of(id, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// The request with its rules, the request id in its normalised form.
base::Result<records::Handoff> checked_request(const json& payload) {
  auto read = records::handoff_from_json(payload);
  if (!read) return base::fail(std::string(kHandoffIncompleteText));
  records::Handoff handoff = std::move(*read);
  const auto& summary = handoff.summary;
  const bool valid =
      is_session_id(handoff.session_id) && check_text_field(summary, kSummaryMaxChars, true) &&
      summary.find_first_of(std::string_view("\r\n", 2)) == std::string::npos && !base::is_blank(handoff.context) &&
      handoff.context.size() <= kContextMaxBytes && handoff.context.find('\0') == std::string::npos &&
      handoff.project.size() <= kProjectMaxBytes;
  if (!valid) return base::fail(std::string(kHandoffIncompleteText));
  const auto uuid = base::Uuid::parse(handoff.request_id);
  if (!uuid) return base::fail(std::string(kHandoffIncompleteText));
  // This text names the record file and is stored in the record, so spellings that parse to the
  // same UUID share one record.
  handoff.request_id = uuid->to_string();
  return handoff;
}

// The folder and each folder above it exist and none is a link.
bool chain_is_plain(fs::path path) {
  // `/a/b/` has an empty last name; its parent path `/a/b` names the same folder. Without this
  // step lstat would get the trailing slash and follow a link instead of reporting it.
  if (!path.has_filename() && path.has_parent_path()) path = path.parent_path();
  for (int depth = 0; depth < 4096; ++depth) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) return false;
    const fs::path parent = path.parent_path();
    if (parent == path || parent.empty()) return true;
    path = parent;
  }
  return false;
}

// An existing folder that is not a link.
bool is_plain_folder(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The project folder resolved, as the agent lists it; the mismatch text
// for anything but an existing folder.
base::Result<fs::path> resolved_project(std::string_view text) {
  TRY(app::validate_local_path(text));
  std::error_code error;
  const fs::path resolved = fs::canonical(fs::path(std::string(text)), error);
  if (error || !fs::is_directory(resolved, error)) return base::fail(std::string(kHandoffMismatchText));
  return app::strip_verbatim_prefix(resolved);
}

std::optional<json> read_json_file(const fs::path& path, std::size_t cap) {
  const auto bytes = detail::read_capped_file(path, cap);
  if (!bytes || bytes->size() > cap) return std::nullopt;
  auto parsed = base::parse_json_strict(*bytes);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

base::Result<void> check_ready(const fs::path& bindings, std::int64_t now_ms) {
  const auto not_ready = [] { return fail_with(kHandoffNotReadyText); };
  if (!is_plain_folder(bindings)) return not_ready();
  const auto marker = read_json_file(bindings / "ready.json", kMarkerMaxBytes);
  if (!marker || now_ms <= 0) return not_ready();
  const json* schema = base::find_member(*marker, "schema");
  const json* research = base::find_member(*marker, "researchContext");
  const json* at = base::find_member(*marker, "at");
  // The integer test is needed because the JSON library finds 1.0 equal to 1.
  if (schema == nullptr || !schema->is_number_integer() || *schema != 1) return not_ready();
  if (research == nullptr || !research->is_boolean() || !research->get<bool>()) return not_ready();
  const auto at_ms = at != nullptr ? base::json_integer<std::int64_t>(*at) : std::nullopt;
  // The first tests leave 0 <= at <= now, so the subtraction cannot overflow. With at = 100000, a
  // now of 120000 is an age of 20000 and passes, 120001 fails, and a marker from the future fails
  // before the age is taken.
  if (!at_ms || *at_ms < 0 || *at_ms > now_ms || now_ms - *at_ms > kMarkerFreshMs) return not_ready();
  return base::ok();
}

bool array_holds(const json* array, std::string_view text) {
  return array != nullptr && array->is_array() &&
         std::ranges::any_of(*array, [&](const json& item) { return item.is_string() && item == text; });
}

const json* at_pointer(const json& document, const char* pointer) {
  try {
    const json::json_pointer path(pointer);
    return document.contains(path) ? &document.at(path) : nullptr;
  } catch (const json::exception&) {
    return nullptr;
  }
}

// The conversation is live and belongs to exactly one listed workspace,
// whose folder is the project's.
base::Result<void> check_conversation(const fs::path& agent_home, const records::Handoff& handoff) {
  const fs::path storages = agent_home / "storages";
  if (!is_plain_folder(storages)) return fail_with(kHandoffSaveText);
  const auto state = read_json_file(storages / "workspace.json", kWorkspaceMaxBytes);
  if (!state) return fail_with(kHandoffSaveText);
  if (array_holds(at_pointer(*state, "/global/archivedSessionIds"), handoff.session_id)) {
    return fail_with(kHandoffMismatchText);
  }
  TRY_ASSIGN(const fs::path project, resolved_project(handoff.project));
  const json* listed = at_pointer(*state, "/global/workspaceIds");
  const json* workspaces = at_pointer(*state, "/tables/workspaces");
  std::vector<const json*> candidates;
  if (workspaces != nullptr && workspaces->is_object()) {
    for (const auto& [id, workspace] : workspaces->items()) {
      // `workspaceIds` narrows the search only when it is an array; without one each entry of the
      // table is considered.
      if (listed != nullptr && listed->is_array() && !array_holds(listed, id)) continue;
      if (array_holds(base::find_member(workspace, "sessionIds"), handoff.session_id)) {
        candidates.push_back(&workspace);
      }
    }
  }
  // None means the conversation has no workspace, two or more leave its folder undecided; both are
  // refused rather than picking the first.
  if (candidates.size() != 1) return fail_with(kHandoffMismatchText);
  const std::string* path = base::member_text(*candidates.front(), "path");
  if (path == nullptr) return fail_with(kHandoffMismatchText);
  TRY_ASSIGN(const fs::path workspace_folder, resolved_project(*path));
  if (workspace_folder.compare(project) != 0) return fail_with(kHandoffMismatchText);
  return base::ok();
}

void sync_folder(const fs::path& folder) {
  os::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) static_cast<void>(base::fsync_retrying(fd.get()));
}

base::Result<void> write_record_file(const HandoffServices& services, const records::User& user,
                                     const fs::path& folder, const fs::path& record, std::string_view bytes) {
  const fs::path temporary = folder / (base::new_uuid_text() + ".tmp");
  // The steps run in a lambda so that each returned error reaches the one unlink below, which
  // removes the temporary.
  auto written = [&]() -> base::Result<void> {
    os::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (!fd) return fail_with(kHandoffSaveText);
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t wrote = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
      if (wrote < 0) {
        if (errno == EINTR) continue;
        return fail_with(kHandoffSaveText);
      }
      done += static_cast<std::size_t>(wrote);
    }
    // Data must be on disk before the rename, or a crash could leave the final name on an
    // incomplete file. release() hands the descriptor over, so close runs once and its error is
    // seen.
    if (base::fsync_retrying(fd.get()) != 0 || ::close(fd.release()) != 0) return fail_with(kHandoffSaveText);
    TRY(services.same_account(user));
    if (!is_plain_folder(folder)) return fail_with(kHandoffSaveText);
    if (::rename(temporary.c_str(), record.c_str()) != 0) return fail_with(kHandoffSaveText);
    sync_folder(folder);
    return base::ok();
  }();
  if (!written) ::unlink(temporary.c_str());
  return written;
}

// Steps 11 and 12 under the hand-off lock: the record kept once.
base::Result<void> keep_record(const HandoffServices& services, const records::User& user, const fs::path& bindings,
                               const records::Handoff& handoff, const json& record, std::string_view bytes) {
  // mkdir makes one level at a time, so both are made in order. `bindings` itself is not created
  // here, as `check_ready` has required it. An existing name must prove to be a plain folder.
  fs::path folder = bindings;
  for (std::string_view part : {kRecordsFolder, std::string_view(handoff.session_id)}) {
    folder /= part;
    if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) return fail_with(kHandoffSaveText);
    if (!is_plain_folder(folder)) return fail_with(kHandoffSaveText);
  }
  const fs::path path = folder / (handoff.request_id + ".json");
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    // Only ENOENT shows that no record exists; another error must not lead to a write, since the
    // rename would replace whatever is there.
    if (errno != ENOENT) return fail_with(kHandoffSaveText);
    return write_record_file(services, user, folder, path, bytes);
  }
  if (S_ISLNK(info.st_mode)) return fail_with(kHandoffSaveText);
  const auto stored = read_json_file(path, kRecordMaxBytes);
  if (!stored) return fail_with(kHandoffSaveText);
  // Values are compared, not bytes, so key order and spacing do not matter. An equal record means
  // the same task is being repeated and its prompt may be posted again; a difference in any field,
  // `ownerId` included, means that the id is taken.
  if (*stored != record) return fail_with(kHandoffTakenText);
  return base::ok();
}

base::Result<json> handoff_checked(const app::AppPaths& paths, const HandoffServices& services,
                                   const records::User& user, const json& payload) {
  const ResearchAccount& account = services.account;
  TRY(services.same_account(user));
  TRY_ASSIGN(records::Handoff handoff, checked_request(payload));

  std::error_code error;
  const fs::path& home = paths.dsh_home;
  if (!home.is_absolute() || !fs::is_directory(home, error) || !chain_is_plain(home)) {
    return base::fail(std::string(kHandoffSaveText));
  }
  TRY_ASSIGN(const fs::path project, resolved_project(handoff.project));
  // The record keeps the resolved path, so a repeated request that spells the folder differently
  // still equals the stored record.
  handoff.project = app::path_to_text(project);

  const fs::path bindings = home / kBindingsFolder;
  TRY(check_ready(bindings, account.now_ms()));
  TRY(check_conversation(home, handoff));

  json record = records::to_json(handoff);
  record["schema"] = 1;
  record["ownerId"] = user.id;
  std::string bytes;
  try {
    bytes = record.dump();
  } catch (const json::exception&) {
    return base::fail(std::string(kHandoffIncompleteText));
  }
  // Escaping can push a context that is within its own limit over this one: 1100000 quotation
  // marks are written as 2200000 bytes, above 2097152.
  if (bytes.size() > kRecordMaxBytes) return base::fail(std::string(kHandoffIncompleteText));

  {
    // The block ends before the prompt is posted, so a slow agent does not hold up the records of
    // other hand-offs.
    HandoffLock& lock = handoff_lock();
    std::lock_guard guard(lock.mutex);
    if (lock.broken) return base::fail(std::string(kHandoffSaveText));
    try {
      // An error returned by TRY leaves the lock usable; only an exception marks it broken.
      TRY(keep_record(services, user, bindings, handoff, record, bytes));
    } catch (...) {
      lock.broken = true;
      throw;
    }
  }

  // Waiting for the lock and writing take time, so the earlier answers may be stale. The marker
  // must be fresh at this moment too.
  TRY(services.same_account(user));
  TRY(check_ready(bindings, account.now_ms()));
  TRY(check_conversation(home, handoff));

  const json params{{"sessionId", handoff.session_id},
                    {"requestId", handoff.request_id},
                    {"mode", "queue"},
                    {"content", json::array({json{{"type", "text"}, {"text", handoff.summary}}})}};
  // An error here does not tell whether the agent took the prompt, hence a separate text for an
  // unknown outcome. Repeating the request passes `keep_record` with the equal record and posts
  // again.
  const auto answer = services.post_prompt(params);
  if (!answer) return base::fail(std::string(kHandoffUnknownText));
  const json* accepted = base::find_member(*answer, "accepted");
  if (!answer->is_object() || accepted == nullptr || !accepted->is_boolean() || !accepted->get<bool>()) {
    return base::fail(std::string(kHandoffNotAcceptedText));
  }
  // If the account changed during the call, the caller gets that error although the prompt has
  // been accepted.
  TRY(services.same_account(user));
  return json{{"accepted", true}, {"requestId", handoff.request_id}, {"sessionId", handoff.session_id}};
}

}  // namespace

base::Result<json> research_handoff_run(const app::AppPaths& paths, const HandoffServices& services,
                                        const json& payload) {
  TRY_ASSIGN(const records::User user, services.account.access_check());
  services.account.log_access(user, "research_handoff");
  auto answer = handoff_checked(paths, services, user, payload);
  services.account.log_access(user, answer ? "research_handoff_accepted" : "research_handoff_unconfirmed");
  return answer;
}

}  // namespace zelqa::research

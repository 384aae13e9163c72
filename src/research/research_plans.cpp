/*
 * Loads and saves one JSON plan record per project inside the account folder, named by a hash of
 * the project's resolved path. `research_action_run` is the way in for both actions. A save
 * validates the whole state, takes a process-wide lock, compares the caller's revision with the
 * stored one and renames a finished temporary over the record. Reading goes through the same path
 * checks and validation, so a record that breaks the rules is reported as corrupt. The user id is
 * compared again around the file work, because the signed-in account may change meanwhile.
 */
#include "research/research_plans.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <system_error>

#include "app/local_path.h"
#include "base/atomic_file.h"
#include "base/json_fields.h"
#include "base/sha256.h"
#include "base/time_text.h"
#include "base/url.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "os/unique_fd.h"
#include "research/detail/research_file_read.h"

namespace zelqa::research {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using records::Analysis;
using records::Evidence;
using records::ResearchState;
using IdSet = std::set<std::string, std::less<>>;

// Below 2^53 - 1, so that the page reads every revision exactly.
constexpr std::uint64_t kRevisionLimit = 9'007'199'254'740'991ULL;
constexpr std::size_t kMaxEvidence = 80;
constexpr std::size_t kMaxReferences = 80;
constexpr std::size_t kMaxNodes = 60;
constexpr std::size_t kMaxEdges = 100;
constexpr std::size_t kMaxSuggestions = 12;
constexpr std::size_t kMaxListEntries = 20;

base::Result<void> invalid() { return base::fail(std::string(kResearchInvalidText)); }

bool is_identifier(std::string_view id) {
  if (id.empty() || id.size() > 100) return false;
  return std::ranges::all_of(id, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == ':' || c == '-' || c == '_';
  });
}

// The identifier rule with the duplicate test against the earlier ids.
bool take_identifier(std::string_view id, IdSet& seen) {
  // The form is tested first, so a malformed id never enters `seen`. Letter case counts: `n1` and
  // `N1` are two ids.
  return is_identifier(id) && seen.emplace(id).second;
}

bool one_of(std::string_view value, std::initializer_list<std::string_view> allowed) {
  return std::ranges::find(allowed, value) != allowed.end();
}

bool web_link_is_valid(std::string_view text) {
  auto url = base::Url::parse(text);
  if (!url) return false;
  return (url->scheme() == "http" || url->scheme() == "https") && url->username().empty() &&
         url->password().empty();
}

// `required` is set for entries whose basis is `source`. With evidence {a, b}, [a, b] passes, [a,
// a] fails on the repeat and [c] on the unknown id.
bool references_are_valid(const std::vector<std::string>& ids, const IdSet& evidence, bool required) {
  if (ids.size() > kMaxReferences || (required && ids.empty())) return false;
  IdSet seen;
  for (const auto& id : ids) {
    if (!evidence.contains(id) || !seen.emplace(id).second) return false;
  }
  return true;
}

bool entries_are_valid(const std::vector<std::string>& entries) {
  return std::ranges::all_of(entries, [](const std::string& e) { return check_text_field(e, 1000, true); });
}

// The key becomes the record's file name, so exactly 64 hex digits, the form of a SHA-256 in hex,
// leave no room for dots or slashes.
bool is_key(std::string_view key) {
  return key.size() == 64 && std::ranges::all_of(key, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

base::Result<void> storage_fail(std::string_view text) { return base::fail(std::string(text)); }

// The account folder and each folder above it, examined without following
// links.
base::Result<void> check_root_chain(fs::path path) {
  if (!path.has_filename() && path.has_parent_path()) path = path.parent_path();
  for (int depth = 0; depth < 4096; ++depth) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return storage_fail(kStorageUnreachableText);
    if (S_ISLNK(info.st_mode)) return storage_fail(kStorageLinkText);
    const fs::path parent = path.parent_path();
    if (parent == path || parent.empty()) return base::ok();
    path = parent;
  }
  return storage_fail(kStorageInvalidText);
}

// "YYYY-MM-DDTHH:MM:SS.000Z" of the clock, the epoch for a clock before 1970.
std::string save_time_text(std::int64_t now_ms) {
  // Milliseconds are dropped: 1999 gives 1 second, and the text ending in `:01Z` becomes
  // `:01.000Z`, as the insert goes before the last character.
  std::int64_t seconds = now_ms < 0 ? 0 : now_ms / 1000;
  seconds = std::min(seconds, base::kLatestTextTime);
  std::string text = base::format_rfc3339(seconds);
  text.insert(text.size() - 1, ".000");
  return text;
}

struct SaveLock {
  std::mutex mutex;
  // A save that broke off while holding the lock leaves it unusable.
  bool broken = false;
};

SaveLock& save_lock() {
  static SaveLock lock;
  return lock;
}

// The rename in the folder survives a power loss only once the folder is flushed; a failure is
// ignored because the record is already in place.
void sync_folder(const fs::path& folder) {
  os::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) static_cast<void>(base::fsync_retrying(fd.get()));
}

// Must run under the save lock: without it two saves could both find the same revision, and the
// later one would replace the earlier unnoticed.
base::Result<ResearchState> save_locked(const ResearchAccount& account, const fs::path& root, std::string_view key,
                                        std::uint64_t expected_revision, ResearchState state,
                                        std::string_view user_id) {
  TRY(check_research_account(account, user_id));
  TRY_ASSIGN(const auto stored, read_research_record(root, key));
  // No record counts as revision 0, so a first save must expect 0 and is stored as 1. If two
  // callers both loaded 4, the first stores 5 and the second, still expecting 4, gets the
  // conflict.
  const std::uint64_t current = stored ? stored->revision : 0;
  if (expected_revision != current) return base::fail(std::string(kResearchConflictText));
  // A revision the next read would refuse must never be stored.
  if (expected_revision + 1 >= kRevisionLimit) return base::fail(std::string(kResearchInvalidText));
  state.revision = expected_revision + 1;
  state.updated_at = save_time_text(account.now_ms());

  auto text = records::research_state_to_text(state);
  if (!text) return base::fail(std::string(kResearchInvalidText));
  // The same limit applies when the record is read, so a longer text would be stored and then
  // refused as corrupt.
  if (text->size() > kResearchRecordMaxBytes) return base::fail(std::string(kResearchTooLargeText));

  TRY_ASSIGN(const auto record, research_plans_dir(root, key, true));
  if (!record) return base::fail(std::string(kStorageInvalidText));
  // The sweep is limited to this project's `.tmp` names; the record itself ends in `.json` and is
  // not matched.
  const std::string prefix = std::string(key) + ".";
  // Temporaries of saves that a kill ended; a running save's stays (its lock).
  base::remove_stale_temporaries(*record, base::TemporaryName{.prefix = prefix, .suffix = ".tmp"});
  const fs::path temporary = record->parent_path() / (prefix + base::new_uuid_text() + ".tmp");
  auto written = write_research_record(account, temporary, *text, root, key, *record, user_id);
  if (!written) {
    ::unlink(temporary.c_str());
    return std::unexpected(std::move(written).error());
  }
  // An account change seen here gives an error although the record is already replaced and its
  // revision raised; a repeat with the old revision then meets the conflict.
  TRY(check_research_account(account, user_id));
  return state;
}

}  // namespace

bool check_text_field(std::string_view text, std::size_t max_chars, bool non_blank) {
  std::size_t chars = 0;
  for (char c : text) {
    if (c == '\0') return false;
    // Only bytes that are not UTF-8 continuation bytes (10xxxxxx) count, so `研究` is 6 bytes but 2
    // characters.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
  }
  if (chars > max_chars) return false;
  return !non_blank || !base::is_blank(text);
}

base::Result<IdSet> validate_evidence(const std::vector<Evidence>& evidence) {
  if (evidence.size() > kMaxEvidence) return base::fail(std::string(kResearchInvalidText));
  IdSet ids;
  for (const auto& item : evidence) {
    // Absent optional fields pass, and so does an empty `url`; a `url` with text must be a web
    // link.
    const bool valid =
        take_identifier(item.id, ids) && one_of(item.kind, {"note", "paper", "result", "question"}) &&
        check_text_field(item.title, 300, true) && check_text_field(item.detail, 8000, false) &&
        std::ranges::all_of(std::array{&item.url, &item.doi, &item.pmid, &item.file},
                            [](const std::optional<std::string>* field) {
                              return !*field || check_text_field(**field, 8192, false);
                            }) &&
        (!item.url || item.url->empty() || web_link_is_valid(*item.url));
    if (!valid) return base::fail(std::string(kResearchInvalidText));
  }
  return ids;
}

base::Result<void> validate_analysis(const Analysis& analysis, const std::vector<Evidence>& evidence) {
  // The evidence ids come first, then the node ids, since later entries refer to both. Each kind
  // has its own set, so a node and an edge may share an id.
  TRY_ASSIGN(const IdSet evidence_ids, validate_evidence(evidence));
  if (!check_text_field(analysis.title, 300, true) || !check_text_field(analysis.summary, 8000, false) ||
      analysis.nodes.size() > kMaxNodes || analysis.edges.size() > kMaxEdges ||
      analysis.suggestions.size() > kMaxSuggestions) {
    return invalid();
  }
  IdSet node_ids;
  for (const auto& node : analysis.nodes) {
    if (!take_identifier(node.id, node_ids) || !one_of(node.kind, {"question", "paper", "method", "finding"}) ||
        !one_of(node.basis, {"source", "hypothesis"}) || !check_text_field(node.label, 300, true) ||
        !check_text_field(node.summary, 8000, false) ||
        !references_are_valid(node.evidence_ids, evidence_ids, node.basis == "source")) {
      return invalid();
    }
  }
  IdSet edge_ids;
  for (const auto& edge : analysis.edges) {
    // Both ends must be nodes of this analysis; an edge from a node to itself is accepted.
    if (!take_identifier(edge.id, edge_ids) || !node_ids.contains(edge.source) ||
        !node_ids.contains(edge.target) || !check_text_field(edge.label, 300, false) ||
        !one_of(edge.basis, {"source", "hypothesis"}) ||
        !references_are_valid(edge.evidence_ids, evidence_ids, edge.basis == "source")) {
      return invalid();
    }
  }
  IdSet suggestion_ids;
  for (const auto& s : analysis.suggestions) {
    // Reason and limitations must be filled in and at least one step given, while requirements and
    // evidence may be empty.
    if (!take_identifier(s.id, suggestion_ids) || !check_text_field(s.title, 300, true) ||
        !check_text_field(s.reason, 8000, true) || !check_text_field(s.limitations, 8000, true) ||
        s.requirements.size() > kMaxListEntries || s.steps.empty() || s.steps.size() > kMaxListEntries ||
        !entries_are_valid(s.requirements) || !entries_are_valid(s.steps) ||
        !references_are_valid(s.evidence_ids, evidence_ids, false)) {
      return invalid();
    }
  }
  return base::ok();
}

base::Result<void> validate_research_state(const ResearchState& state) {
  if (state.version != 1 || !check_text_field(state.topic, 2000, false) || state.revision >= kRevisionLimit ||
      !check_text_field(state.updated_at, 40, false)) {
    return invalid();
  }
  TRY(validate_evidence(state.evidence));
  if (state.analysis) TRY(validate_analysis(*state.analysis, state.evidence));
  return base::ok();
}

base::Result<std::string> research_request_id(const json& body) {
  const std::string* text = base::member_text(body, "requestId");
  if (text == nullptr) return base::fail(std::string(kResearchInvalidText));
  const auto uuid = base::Uuid::parse(*text);
  if (!uuid) return base::fail(std::string(kResearchInvalidText));
  return uuid->to_string();
}

// Returns the record key, the hex SHA-256 of the resolved path, and not a folder. Links and dot
// parts are resolved before hashing, so different paths to one folder lead to one record.
base::Result<std::string> research_project_dir(std::string_view project) {
  TRY(app::validate_local_path(project));
  std::error_code error;
  const fs::path resolved = fs::canonical(fs::path(std::string(project)), error);
  if (error) return base::fail(std::string(kProjectUnreachableText));
  if (!fs::is_directory(resolved, error)) return base::fail(std::string(kProjectNotFolderText));
  // The path as it is: this system's folder names differ by letter case, so
  // folding case would merge two projects' plans.
  return base::sha256_hex(app::path_to_text(resolved));
}

// Gives the record's path, which need not exist yet. With `create` false a missing plans folder
// gives an empty optional, so loading makes nothing on disk.
base::Result<std::optional<fs::path>> research_plans_dir(const fs::path& root, std::string_view key, bool create) {
  std::error_code error;
  if (!root.is_absolute() || !fs::is_directory(root, error) || !is_key(key)) {
    return base::fail(std::string(kStorageInvalidText));
  }
  TRY(check_root_chain(root));

  const fs::path folder = root / kPlansFolderName;
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) {
    if (errno != ENOENT) return base::fail(std::string(kStorageUnreachableText));
    if (!create) return std::optional<fs::path>();
    // EEXIST is no failure: another process may have made the folder since the first lstat. The
    // second lstat then describes what is really there for the tests below.
    if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
      return base::fail(std::string(kStorageCreateText));
    }
    if (::lstat(folder.c_str(), &info) != 0) return base::fail(std::string(kStorageUnreachableText));
  }
  if (S_ISLNK(info.st_mode)) return base::fail(std::string(kStorageLinkText));
  if (!S_ISDIR(info.st_mode)) return base::fail(std::string(kStorageInvalidText));

  const fs::path resolved_folder = fs::canonical(folder, error);
  if (error) return base::fail(std::string(kResearchCorruptText));
  const fs::path resolved_root = fs::canonical(root, error);
  if (error) return base::fail(std::string(kResearchCorruptText));
  // The resolved plans folder must sit directly in the resolved account folder, which confirms the
  // link tests above on the real paths.
  if (resolved_folder.parent_path() != resolved_root) return base::fail(std::string(kStorageInvalidText));

  fs::path record = folder / (std::string(key) + ".json");
  if (::lstat(record.c_str(), &info) != 0) {
    if (errno == ENOENT) return std::optional<fs::path>(std::move(record));
    return base::fail(std::string(kResearchCorruptText));
  }
  if (S_ISLNK(info.st_mode)) return base::fail(std::string(kStorageLinkText));
  if (S_ISDIR(info.st_mode)) return base::fail(std::string(kResearchCorruptText));
  return std::optional<fs::path>(std::move(record));
}

base::Result<std::optional<ResearchState>> read_research_record(const fs::path& root, std::string_view key) {
  TRY_ASSIGN(const auto record, research_plans_dir(root, key, false));
  if (!record) return std::optional<ResearchState>();
  const auto bytes = detail::read_capped_file(*record, kResearchRecordMaxBytes);
  if (!bytes) {
    // Either the record was never saved or it vanished after the path check; both read as no
    // record.
    if (bytes.error() == ENOENT) return std::optional<ResearchState>();
    return base::fail(std::string(kResearchCorruptText));
  }
  if (bytes->size() > kResearchRecordMaxBytes) return base::fail(std::string(kResearchCorruptText));
  auto state = records::research_state_from_text(*bytes);
  // A stored record has to meet the same rules as a new one, so an edited file that breaks them is
  // refused whole.
  if (!state || !validate_research_state(*state)) return base::fail(std::string(kResearchCorruptText));
  return std::optional<ResearchState>(std::move(*state));
}

base::Result<void> check_research_account(const ResearchAccount& account, std::string_view user_id) {
  TRY_ASSIGN(const records::User user, account.access_check());
  if (user.id != user_id) return base::fail(std::string(kAccountChangedText));
  return base::ok();
}

base::Result<ResearchState> save_research_state(const ResearchAccount& account, const fs::path& root,
                                                std::string_view key, std::uint64_t expected_revision,
                                                ResearchState state, std::string_view user_id) {
  // Validated before the lock, so that a bad state neither waits nor holds up other saves.
  TRY(validate_research_state(state));
  SaveLock& lock = save_lock();
  std::lock_guard guard(lock.mutex);
  if (lock.broken) return base::fail(std::string(kStorageBusyText));
  try {
    // Returned errors leave the lock usable; only an exception marks it broken, after which
    // further saves in this process are refused.
    return save_locked(account, root, key, expected_revision, std::move(state), user_id);
  } catch (...) {
    lock.broken = true;
    throw;
  }
}

base::Result<void> write_research_record(const ResearchAccount& account, const fs::path& temporary,
                                         std::string_view bytes, const fs::path& root, std::string_view key,
                                         const fs::path& record, std::string_view user_id) {
  os::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!fd) return base::fail(std::string(kStorageWriteText));
  // Held until the rename, so that no other save's sweep takes the file.
  if (::flock(fd.get(), LOCK_EX) != 0) return base::fail(std::string(kStorageWriteText));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return base::fail(std::string(kStorageWriteText));
    }
    done += static_cast<std::size_t>(wrote);
  }
  // Flushed before the rename; otherwise a crash could leave the record's name on incomplete data.
  // `fd` stays open to the end of the function, and the file lock with it.
  if (base::fsync_retrying(fd.get()) != 0) return base::fail(std::string(kStorageWriteText));

  TRY(check_research_account(account, user_id));
  // The write may have taken a while, so account and path are tested again. A plans folder gone
  // since then gives an empty optional and ends here.
  TRY_ASSIGN(const auto checked, research_plans_dir(root, key, false));
  if (!checked || *checked != record) return base::fail(std::string(kStorageRenameText));
  // rename swaps the file in one step: a reader finds the old record or the new one, not a
  // mixture.
  if (::rename(temporary.c_str(), record.c_str()) != 0) return base::fail(std::string(kStorageRenameText));
  sync_folder(record.parent_path());
  return base::ok();
}

base::Result<json> research_action_run(const ResearchAccount& account, const fs::path& root, std::string_view action,
                                       std::string_view project, const json& body) {
  TRY_ASSIGN(const records::User user, account.access_check());
  // Any action other than `load` is logged and carried out as a save.
  account.log_access(user, action == "load" ? "research_load" : "research_save");
  TRY_ASSIGN(const std::string key, research_project_dir(project));

  if (action == "load") {
    TRY_ASSIGN(const auto stored, read_research_record(root, key));
    json answer = stored ? records::to_json(*stored) : json(nullptr);
    // Checked after reading, so the plan is not handed out if another user has signed in
    // meanwhile.
    TRY(check_research_account(account, user.id));
    return answer;
  }

  const json* expected = base::find_member(body, "expectedRevision");
  if (expected == nullptr) return base::fail(std::string(kResearchInvalidText));
  const auto revision = base::read_integer<std::uint64_t>(*expected);
  if (!revision) return base::fail(std::string(kResearchInvalidText));
  const json* given = base::find_member(body, "state");
  const json state_value = given != nullptr ? *given : json(nullptr);
  std::string compact;
  try {
    // dump throws on text that is not valid UTF-8. Its result serves only to measure the value
    // before it is converted.
    compact = state_value.dump();
  } catch (const json::exception&) {
    return base::fail(std::string(kResearchInvalidText));
  }
  if (compact.size() > kResearchRecordMaxBytes) return base::fail(std::string(kResearchInvalidText));
  auto state = records::research_state_from_json(state_value);
  if (!state) return base::fail(std::string(kResearchInvalidText));

  TRY_ASSIGN(const ResearchState stored, save_research_state(account, root, key, *revision, std::move(*state), user.id));
  // Made from the stored state, so the caller learns the new revision, which its next save must
  // expect.
  json answer = records::to_json(stored);
  TRY(check_research_account(account, user.id));
  return answer;
}

}  // namespace zelqa::research

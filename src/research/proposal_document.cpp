/*
 * Validates, locates, reads and replaces the stored project document. Loading and saving both pass
 * through parse_proposal, so a document that breaks its rules is neither returned nor written. A
 * save runs under one process-wide lock: it rereads the draft, compares revisions, writes a new
 * temporary file, backs up the old draft and renames the new one into place. The account is
 * compared before the work and again just before the replacement. Folders come from
 * proposal_drafts_dir, which refuses symbolic links along the path.
 */
#include "research/proposal_document.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <mutex>
#include <set>
#include <system_error>

#include "app/local_path.h"
#include "base/atomic_file.h"
#include "base/json_strict.h"
#include "base/sha256.h"
#include "base/url.h"
#include "base/uuid.h"
#include "os/open_beneath.h"
#include "os/unique_fd.h"

namespace zelqa::research {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::size_t kTopicMaxBytes = 4000;
constexpr std::size_t kMaterialsMax = 80;
constexpr std::size_t kMaterialIdMaxBytes = 199;
constexpr std::size_t kMaterialTextMaxChars = 200'000;
constexpr std::size_t kLinksMax = 50;
constexpr std::int64_t kPageCountMax = 300;
constexpr std::size_t kRemoteMaxBytes = 8191;

bool is_string(const json& object, std::string_view name) {
  const auto member = object.find(name);
  return member != object.end() && member->is_string();
}

bool is_bool(const json& object, std::string_view name) {
  const auto member = object.find(name);
  return member != object.end() && member->is_boolean();
}

bool is_array(const json& object, std::string_view name) {
  const auto member = object.find(name);
  return member != object.end() && member->is_array();
}

// Both bounds are inclusive and count bytes, not characters. The type is tested first because
// get_ref throws on a value that is not a string.
bool string_bytes_within(const json& object, std::string_view name, std::size_t least,
                         std::size_t most) {
  if (!is_string(object, name)) return false;
  const auto size = object.at(name).get_ref<const std::string&>().size();
  return size >= least && size <= most;
}

// Unicode scalar values of valid UTF-8: every byte but the continuation bytes.
std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  // A continuation byte has the form 10xxxxxx, so masking with 0xC0 leaves 0x80 and it adds
  // nothing. The two bytes C3 A9 of "é" thus count as 1.
  for (const unsigned char byte : text) count += (byte & 0xC0) != 0x80;
  return count;
}

// An absent member and a value json_integer refuses both come back empty, so callers need one test
// for the two cases.
std::optional<std::int64_t> integer_member(const json& object, std::string_view name) {
  const auto member = object.find(name);
  if (member == object.end()) return std::nullopt;
  return base::json_integer<std::int64_t>(*member);
}

bool is_web_link(const json& link) {
  if (!link.is_object() || !is_string(link, "title") || !is_bool(link, "sameHost") ||
      !is_string(link, "url"))
    return false;
  const auto url = base::Url::parse(link.at("url").get_ref<const std::string&>());
  return url && (url->scheme() == "http" || url->scheme() == "https");
}

// `ids` gathers the ids seen so far: it exposes duplicates here and later lets parse_proposal
// check the materials that requirements point to. The order of tests matters, since later steps
// read members as strings that earlier ones have proved to be strings.
base::Result<void> check_material(const json& material, std::set<std::string>& ids) {
  if (!material.is_object() || !string_bytes_within(material, "id", 1, kMaterialIdMaxBytes))
    return base::fail("材料编号无效");
  if (!ids.insert(material.at("id").get<std::string>()).second) return base::fail("材料编号重复");
  for (const std::string_view name : {"title", "text", "url", "file", "digest", "collectedAt"}) {
    if (!is_string(material, name)) return base::fail("材料字段缺失");
  }
  // Page data is optional, but a page count makes `ocrPages` mandatory. With a count of 3, [1, 3]
  // passes, [4] names a page outside the document, and a list of four entries is refused by its
  // length alone.
  if (material.contains("pageCount")) {
    const auto pages = integer_member(material, "pageCount");
    if (!pages || *pages < 1 || *pages > kPageCountMax) return base::fail("PDF 页数无效");
    if (!is_array(material, "ocrPages")) return base::fail("缺少 PDF 页码");
    const json& ocr = material.at("ocrPages");
    if (ocr.size() > static_cast<std::size_t>(*pages)) return base::fail("PDF 来源页码无效");
    for (const json& page : ocr) {
      const auto number = base::json_integer<std::int64_t>(page);
      if (!number || *number < 1 || *number > *pages) return base::fail("PDF 来源页码无效");
    }
  }
  if (material.contains("remote")) {
    const json& remote = material.at("remote");
    if (!remote.is_object() || !string_bytes_within(remote, "server", 1, kRemoteMaxBytes) ||
        !string_bytes_within(remote, "serverId", 1, kRemoteMaxBytes) ||
        !string_bytes_within(remote, "path", 1, kRemoteMaxBytes))
      return base::fail("服务器材料来源无效");
  }
  static const std::set<std::string, std::less<>> roles = {"notice", "template", "policy",
                                                           "paper",  "result",   "note"};
  // The text limit counts characters, so Chinese text gets the same room as ASCII although it
  // takes about three times the bytes. The role's type is tested before its value is read, because
  // get would throw on another type.
  if (scalar_count(material.at("text").get_ref<const std::string&>()) > kMaterialTextMaxChars ||
      !is_string(material, "role") || !roles.contains(material.at("role").get<std::string>()) ||
      !is_array(material, "links") || material.at("links").size() > kLinksMax)
    return base::fail("材料内容无效");
  for (const json& link : material.at("links")) {
    if (!is_web_link(link)) return base::fail("材料链接无效");
  }
  return base::ok();
}

// What the stored document says its revision is: 0 unless a non-negative
// integer is stored.
std::uint64_t stored_revision(const json& stored) {
  if (!stored.is_object()) return 0;
  const auto member = stored.find("revision");
  if (member == stored.end()) return 0;
  return base::json_integer<std::uint64_t>(*member).value_or(0);
}

std::int64_t now_seconds() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which is stored as 0.
  return std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Whether the compact form of `document` fits; its text when it does.
base::Result<std::string> compact_text(const json& document) {
  try {
    // dump throws on strings that are not valid UTF-8; the exception becomes an ordinary error so
    // that callers can pass it on with TRY.
    return document.dump();
  } catch (const json::exception&) {
    return base::fail(std::string(kProposalFormatText));
  }
}

// The one lock of every save. A save that ended by an exception while holding
// it leaves it broken, so no later save trusts a half-done replacement.
struct SaveLock {
  std::mutex mutex;
  bool broken = false;
};

SaveLock& save_lock() {
  // Built on first use and shared by the whole process. Nothing here resets `broken`, so once set
  // it refuses saves until the program restarts.
  static SaveLock lock;
  return lock;
}

// Holds the save lock for one scope and tells an exception from a normal return: the destructor
// compares the number of exceptions in flight with the number at construction. An early return
// with an error text therefore leaves the lock usable. The flag is set before `guard_` is
// destroyed, thus still under the mutex.
class SaveLockHold {
 public:
  explicit SaveLockHold(SaveLock& lock) : lock_(lock), guard_(lock.mutex), exceptions_(std::uncaught_exceptions()) {}
  ~SaveLockHold() {
    if (std::uncaught_exceptions() > exceptions_) lock_.broken = true;
  }
  SaveLockHold(const SaveLockHold&) = delete;
  SaveLockHold& operator=(const SaveLockHold&) = delete;

 private:
  SaveLock& lock_;
  std::lock_guard<std::mutex> guard_;
  int exceptions_;
};

base::Result<void> write_new_synced(const fs::path& path, std::string_view bytes) {
  // O_EXCL makes the call fail when the name already exists, so an existing file is never
  // overwritten, nor a link followed.
  os::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!file) return base::fail(std::string(kProposalTempCreateText));
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take only part of the bytes, so `done` moves on by what was accepted. An
    // interrupted call is repeated; a result of 0 counts as failure, which keeps the loop from
    // spinning.
    const ssize_t wrote = ::write(file.get(), bytes.data() + done, bytes.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return base::fail(std::string(kProposalWriteText));
    done += static_cast<std::size_t>(wrote);
  }
  // The bytes must reach the disk before the caller renames the file; otherwise a crash could
  // leave the new name on incomplete content.
  if (base::fsync_retrying(file.get()) != 0) return base::fail(std::string(kProposalWriteText));
  return base::ok();
}

// Makes the rename itself durable, as a folder entry is flushed separately from the file. Errors
// are ignored because the draft has already been replaced by then.
void sync_folder(const fs::path& folder) {
  os::UniqueFd handle(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (handle) static_cast<void>(base::fsync_retrying(handle.get()));
}

}  // namespace

base::Result<void> parse_proposal(const json& document) {
  const auto version = document.is_object() ? integer_member(document, "version") : std::nullopt;
  if (!version || *version != 1 || !string_bytes_within(document, "topic", 0, kTopicMaxBytes) ||
      !is_array(document, "materials") || document.at("materials").size() > kMaterialsMax ||
      !is_array(document, "requirements") || !is_array(document, "outline"))
    return base::fail("项目书结构无效");
  if (!is_string(document, "title") || !is_bool(document, "basisConfirmed") ||
      !is_bool(document, "outlineStale"))
    return base::fail("项目书字段缺失");
  std::set<std::string> ids;
  // Materials go first because this loop fills `ids`, which the requirements are then checked
  // against.
  for (const json& material : document.at("materials")) TRY(check_material(material, ids));
  for (const json& requirement : document.at("requirements")) {
    const bool sound = requirement.is_object() && is_bool(requirement, "confirmed") &&
                       is_string(requirement, "quote") && is_string(requirement, "value") &&
                       is_string(requirement, "category") && is_string(requirement, "id") &&
                       is_string(requirement, "materialId") &&
                       ids.contains(requirement.at("materialId").get<std::string>());
    if (!sound) return base::fail("申报依据来源无效");
  }
  for (const json& section : document.at("outline")) {
    if (!section.is_object() || !is_string(section, "id") || !is_string(section, "title") ||
        !is_string(section, "instructions") || !is_array(section, "evidenceIds"))
      return base::fail("大纲结构无效");
  }
  // The single limits do not bound the total: 80 materials of 200,000 ASCII characters already
  // make 16,000,000 bytes, twice the maximum. The size is measured last, so malformed documents
  // are refused without being serialized.
  TRY_ASSIGN(const std::string text, compact_text(document));
  if (text.size() > kProposalMaxBytes) return base::fail("项目书材料过多，请减少材料");
  return base::ok();
}

base::Result<void> proposal_dir_check(const fs::path& path) {
  fs::path at = path;
  for (;;) {
    // lstat examines the link itself, where stat would follow it and hide it. For "/a/b" the loop
    // tests "/a/b", "/a" and "/", then stops because the root is its own parent; a relative path
    // ends when its parent is empty.
    struct stat status {};
    if (::lstat(at.c_str(), &status) != 0) return base::fail(std::string(kProposalDirUnreadableText));
    if (S_ISLNK(status.st_mode)) return base::fail(std::string(kProposalDirLinkText));
    const fs::path parent = at.parent_path();
    if (parent.empty() || parent == at) return base::ok();
    at = parent;
  }
}

base::Result<fs::path> proposal_drafts_dir(const fs::path& root, std::string_view project,
                                           std::string_view user_id) {
  TRY(app::validate_local_path(project));
  // The canonical path is what gets hashed, so different spellings of one folder, or a link to it,
  // lead to the same document.
  const auto resolved = os::canonical_path(fs::path(std::string(project)));
  if (!resolved) return base::fail(std::string(kProposalProjectUnreachableText));
  std::error_code error;
  if (!fs::is_directory(*resolved, error)) return base::fail(std::string(kProposalNotFolderText));
  TRY(proposal_dir_check(root));
  // User and project both enter the key, so two accounts working on one project get separate
  // folders. User "u1" with "/home/p" hashes "u1", a newline and "/home/p"; changing this text
  // would cut existing documents off from their folders.
  std::string key_text(user_id);
  key_text += '\n';
  key_text += app::path_to_text(*resolved);
  const std::string key = base::sha256_hex(key_text);

  const fs::path drafts = root / "proposal-drafts";
  if (!fs::exists(fs::status(drafts, error))) {
    // Mode 0700 keeps the folder to its owner. mkdir creates one level only, so `drafts` has to
    // exist before the document folder below it.
    if (::mkdir(drafts.c_str(), 0700) != 0) return base::fail(std::string(kProposalDirCreateText));
  } else {
    TRY(proposal_dir_check(drafts));
  }
  const fs::path folder = drafts / key;
  if (fs::exists(fs::status(folder, error))) {
    TRY(proposal_dir_check(folder));
  } else if (::mkdir(folder.c_str(), 0700) != 0) {
    return base::fail(std::string(kProposalDirCreateText));
  }
  return folder;
}

base::Result<json> read_proposal(const fs::path& folder) {
  const fs::path path = folder / "draft.json";
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return json(nullptr);
  // Checks the draft and the folders above it for links. O_NOFOLLOW on the open covers just the
  // last component, in case it is swapped for a link after this check.
  TRY(proposal_dir_check(path));
  os::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file) return base::fail(std::string(kProposalReadText));
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return base::fail(std::string(kProposalReadText));
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
    // Testing inside the loop bounds memory: at most one buffer of 65,536 bytes is held beyond the
    // 8,000,000 allowed, however large the file is.
    if (bytes.size() > kProposalMaxBytes) return base::fail(std::string(kProposalTooLargeText));
  }
  auto value = base::parse_json_strict(bytes);
  if (!value) return base::fail(std::string(kProposalCorruptText));
  // A stored draft has to meet the same rules as a new one, so tightening parse_proposal also
  // makes older drafts that break the new rule unreadable, and unsaveable, since a save reads the
  // stored draft first.
  TRY(parse_proposal(*value));
  return std::move(*value);
}

base::Result<void> check_proposal_account(const SignedInUser& signed_in_user,
                                          std::string_view user_id) {
  TRY_ASSIGN(const std::string now, signed_in_user());
  if (now != user_id) return base::fail(std::string(kProposalAccountChangedText));
  return base::ok();
}

base::Result<json> save_proposal(const fs::path& folder, std::uint64_t expected_revision,
                                 json document, const SignedInUser& signed_in_user,
                                 std::string_view user_id) {
  // Needs no shared state, so it runs before the lock and a malformed document does not hold up
  // other saves.
  TRY(parse_proposal(document));
  SaveLock& lock = save_lock();
  SaveLockHold hold(lock);
  if (lock.broken) return base::fail(std::string(kProposalSaveBusyText));
  // Compared under the lock, since the wait for it may have been long enough for the account to
  // change.
  TRY(check_proposal_account(signed_in_user, user_id));
  TRY_ASSIGN(const json stored, read_proposal(folder));
  // Reading and comparing under the lock lets only one of two competing saves win. If both start
  // from revision 4, the first stores 5 and the second, still expecting 4, is refused. With no
  // draft the stored revision is 0.
  if (expected_revision != stored_revision(stored)) return base::fail(std::string(kProposalStaleText));
  // Adding 1 to the largest value would wrap to 0, the revision that stands for no stored
  // document.
  if (expected_revision == std::numeric_limits<std::uint64_t>::max())
    return base::fail(std::string(kProposalRevisionOverflowText));
  document["revision"] = expected_revision + 1;
  document["updatedAt"] = now_seconds();

  // The temporary file lies in the document folder so that the rename stays within one file
  // system. Its fresh UUID keeps it clear of leftovers from earlier saves.
  const fs::path temporary = folder / (base::new_uuid_text() + ".tmp");
  TRY_ASSIGN(const std::string text, compact_text(document));
  TRY(write_new_synced(temporary, text));
  TRY(check_proposal_account(signed_in_user, user_id));
  // The old version is backed up before the rename, so a failed backup ends the save with
  // draft.json untouched. Replacing revision 4 leaves "revision-4-<uuid>.json"; a first save has
  // nothing to keep.
  if (!stored.is_null()) {
    const fs::path backup = folder / ("revision-" + std::to_string(expected_revision) + "-" +
                                      base::new_uuid_text() + ".json");
    if (!base::write_file_atomically(backup, stored.dump()))
      return base::fail(std::string(kProposalBackupText));
  }
  std::error_code error;
  // rename swaps the name in one step, so a reader opening draft.json gets the whole old document
  // or the whole new one.
  fs::rename(temporary, folder / "draft.json", error);
  if (error) return base::fail(std::string(kProposalReplaceText));
  sync_folder(folder);
  return document;
}

}  // namespace zelqa::research

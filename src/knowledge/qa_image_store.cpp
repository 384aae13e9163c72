/*
 * Keeps answer images on disk, one folder per session below the account home, and closes a
 * session's folder once it is deleted. qa_image_store finds or makes the folder and refuses links
 * on the way. Writing goes through a temporary file and a rename, and reading checks type and
 * digest again. Writers and qa_mark_session_deleted share one lock and the marker file, so an
 * image finished after a deletion is refused.
 */
#include "knowledge/qa_image_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include "account/hub_address.h"
#include "base/atomic_file.h"
#include "base/sha256.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "os/unique_fd.h"

namespace zelqa::knowledge {
namespace {

constexpr std::string_view kStoreFolder = "knowledge-images";
constexpr std::string_view kDeletedMarker = "deleted";
constexpr std::string_view kImageSuffix = ".image";
constexpr std::string_view kTemporarySuffix = ".tmp";

// Writers of every session and the deletion marks.
std::mutex& image_store_lock() {
  static std::mutex lock;
  return lock;
}

auto storage_error() { return base::fail(std::string(kImageStorageText)); }

// lstat: 0 when examined, else errno.
int examine(const std::filesystem::path& path, struct stat& info) {
  return ::lstat(path.c_str(), &info) == 0 ? 0 : errno;
}

// An empty text passes, so the caller has to check the length itself.
bool is_hex(std::string_view text) {
  return text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

// write may take fewer bytes than offered or be interrupted by a signal, so it is repeated with
// the rest until nothing is left.
base::Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return storage_error();
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return base::ok();
}

// A new file that no one else had the name of, written whole and flushed.
base::Result<void> create_flushed(const std::filesystem::path& path, std::string_view content) {
  os::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return storage_error();
  if (!write_all(fd.get(), content)) return storage_error();
  if (base::fsync_retrying(fd.get()) != 0) return storage_error();
  // The descriptor is released first so that the result of close can be checked and the destructor
  // does not close it a second time.
  if (::close(fd.release()) != 0) return storage_error();
  return base::ok();
}

// Whether a folder entry is one of the store's own files that a deletion
// removes: an image ("<64 hex>.image") or a write in progress ("<UUID>.tmp").
bool removed_by_deletion(std::string_view name) {
  // 64 digits and the 6 characters of ".image" make a name of 70 characters. The marker "deleted"
  // fits neither pattern and so survives the deletion.
  if (name.size() == 64 + kImageSuffix.size() && name.ends_with(kImageSuffix) && is_hex(name.substr(0, 64))) {
    return true;
  }
  return name.ends_with(kTemporarySuffix) &&
         base::Uuid::parse(name.substr(0, name.size() - kTemporarySuffix.size())).has_value();
}

}  // namespace

// Brings the spellings of one UUID to a single form, so that one session has one folder.
base::Result<std::string> qa_store_session_id(std::string_view text) {
  const auto uuid = base::Uuid::parse(text);
  if (!uuid) return base::fail(std::string(kImageSessionIdText));
  return uuid->to_string();
}

// Goes by the leading bytes as well as the stated type, so a body that does not match its type is
// refused. An unlisted type matches nothing and fails.
base::Result<void> qa_check_image_bytes(std::string_view bytes, std::string_view mime) {
  if (bytes.empty() || bytes.size() > kQaImageMaxBytes) return base::fail(std::string(kImageSizeText));
  bool matches = false;
  if (mime == "image/jpeg") {
    matches = bytes.starts_with(std::string_view("\xFF\xD8\xFF", 3));
  } else if (mime == "image/webp") {
    // Bytes 4 to 7 hold the RIFF length and are not compared; "WEBP" stands at bytes 8 to 11,
    // hence the minimum of 12.
    matches = bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP";
  } else if (mime == "image/png") {
    matches = bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8));
  } else if (mime == "image/gif") {
    matches = bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a");
  }
  if (!matches) return base::fail(std::string(kImageTypeText));
  return base::ok();
}

// A path that cannot be examined, a missing one included, fails just like a link.
base::Result<void> qa_refuse_link(const std::filesystem::path& path) {
  struct stat info {};
  if (examine(path, info) != 0 || S_ISLNK(info.st_mode)) return storage_error();
  return base::ok();
}

// Gives the session folder, or an empty optional when a level is missing and `create` is false.
// Ids and address are checked before the disk is touched.
base::Result<std::optional<std::filesystem::path>> qa_image_store(const std::filesystem::path& account_home,
                                                                  std::string_view hub_address,
                                                                  std::string_view session_id, bool create) {
  TRY_ASSIGN(const std::string session, qa_store_session_id(session_id));
  TRY_ASSIGN(const std::string hub, account::validate_service_address(hub_address));
  struct stat info {};
  // stat follows links, so this only shows that the home leads to a folder; the walk below refuses
  // the links themselves.
  if (!account_home.is_absolute() || ::stat(account_home.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return storage_error();
  }
  // The home and every folder above it: a link anywhere could lead the
  // writes out of the account.
  for (std::filesystem::path at = account_home;; at = at.parent_path()) {
    TRY(qa_refuse_link(at));
    // The root is its own parent, which ends the walk after the root has been checked too.
    if (at == at.parent_path()) break;
  }
  std::filesystem::path folder = account_home;
  // The path is home/knowledge-images/<SHA-256 of the hub address>/<session id>. Hashing turns the
  // address into a plain folder name and keeps the sessions of different hubs apart.
  for (const std::string& level : {std::string(kStoreFolder), base::sha256_hex(hub), session}) {
    folder /= level;
    const int error = examine(folder, info);
    if (error == ENOENT) {
      if (!create) return std::optional<std::filesystem::path>();
      // EEXIST is accepted because someone else may have made the folder since it was examined. It
      // is then examined again, so that what stands there now passes the test below.
      if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return storage_error();
      if (examine(folder, info) != 0) return storage_error();
    } else if (error != 0) {
      return storage_error();
    }
    if (S_ISLNK(info.st_mode) || !S_ISDIR(info.st_mode)) return storage_error();
  }
  return std::optional<std::filesystem::path>(std::move(folder));
}

// The key is a request path with slashes; its hash gives a flat name of fixed length, and the same
// key finds the same file again.
std::filesystem::path qa_image_file_path(const std::filesystem::path& session_folder, std::string_view image_key) {
  return session_folder / (base::sha256_hex(image_key) + std::string(kImageSuffix));
}

base::Result<void> qa_session_deleted_check(const std::filesystem::path& session_folder) {
  struct stat info {};
  if (examine(session_folder / kDeletedMarker, info) == 0) return base::fail(std::string(kImageSessionDeletedText));
  return base::ok();
}

// The layout is the version line, then "<mime> <SHA-256 of the bytes>" with a line feed, then the
// image bytes. A file that departs from it counts as no image, not as an error.
std::optional<QaImage> qa_read_image_file(std::string_view content) {
  if (content.size() < kQaImageVersionLine.size() || content.size() > kQaImageFileMaxBytes) return std::nullopt;
  if (!content.starts_with(kQaImageVersionLine)) return std::nullopt;
  // Only the first line feed after the version line ends the header, so line feeds within the
  // image bytes do no harm.
  const std::size_t header_end = content.find('\n', kQaImageVersionLine.size());
  if (header_end == std::string_view::npos) return std::nullopt;
  const std::string_view header =
      content.substr(kQaImageVersionLine.size(), header_end - kQaImageVersionLine.size());
  if (!base::is_valid_utf8(header)) return std::nullopt;
  const std::size_t space = header.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view mime = header.substr(0, space);
  const std::string_view digest = header.substr(space + 1);
  const std::string_view body = content.substr(header_end + 1);
  if (!qa_check_image_bytes(body, mime)) return std::nullopt;
  if (digest != base::sha256_hex(body)) return std::nullopt;
  return QaImage{std::string(body), std::string(mime)};
}

// Takes no lock: a writer renames a finished file into place, so a reader finds either the old
// file or the whole new one.
std::optional<QaImage> qa_read_kept_image(const std::filesystem::path& session_folder, std::string_view image_key) {
  const std::filesystem::path path = qa_image_file_path(session_folder, image_key);
  struct stat info {};
  // Only a regular file is opened, since opening a pipe, for example, could block.
  if (examine(path, info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return std::nullopt;
  // One byte over the limit tells a file that is too long.
  std::string content(kQaImageFileMaxBytes + 1, '\0');
  std::size_t filled = 0;
  while (filled < content.size()) {
    const ssize_t got = ::read(fd.get(), content.data() + filled, content.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  content.resize(filled);
  return qa_read_image_file(content);
}

// Takes the result of qa_image_store as it is and passes its error on. An empty store counts as a
// storage error, so the caller should have asked for the folder to be created.
base::Result<void> qa_write_image_file(const base::Result<std::optional<std::filesystem::path>>& store,
                                       std::string_view image_key, const QaImage& image,
                                       const QaLoginCheck& same_login) {
  if (!store) return base::fail(store.error().message);
  if (!store->has_value()) return storage_error();
  const std::filesystem::path& folder = **store;
  // Held to the end, so that no deletion in this process can come between the marker check and the
  // rename.
  std::lock_guard lock(image_store_lock());
  TRY(qa_session_deleted_check(folder));
  TRY(qa_refuse_link(folder));
  const std::filesystem::path target = qa_image_file_path(folder, image_key);
  struct stat info {};
  // An existing regular file is replaced by the rename; a link or folder under that name is
  // refused.
  if (examine(target, info) == 0 && (S_ISLNK(info.st_mode) || S_ISDIR(info.st_mode))) return storage_error();

  // Placed in the target's own folder because rename works only within one file system. A leftover
  // from a broken write has a name that a deletion recognises.
  const std::filesystem::path temporary = folder / (base::new_uuid_text() + std::string(kTemporarySuffix));
  std::string content(kQaImageVersionLine);
  content += image.mime;
  content += ' ';
  content += base::sha256_hex(image.bytes);
  content += '\n';
  content += image.bytes;
  // Made exclusively: a failure means the name was never ours to remove.
  os::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return storage_error();
  auto finish = [&]() -> base::Result<void> {
    TRY(write_all(fd.get(), content));
    // Flushed before the rename, so that the final name does not come to stand for content that
    // has not reached the disk.
    if (base::fsync_retrying(fd.get()) != 0) return storage_error();
    if (::close(fd.release()) != 0) return storage_error();
    // Login, folder and marker are checked as late as possible, right before the image becomes
    // visible. The login check runs with the store lock held, so it must not call a function that
    // takes this lock.
    TRY(same_login());
    TRY(qa_refuse_link(folder));
    TRY(qa_session_deleted_check(folder));
    if (::rename(temporary.c_str(), target.c_str()) != 0) return storage_error();
    return base::ok();
  };
  auto written = finish();
  if (!written) {
    // Closes the descriptor if the failure came before the release above; after that there is
    // nothing left to close.
    fd.reset();
    ::unlink(temporary.c_str());
  }
  return written;
}

// Sets the marker first and removes files afterwards. If the removal fails halfway, the session
// already refuses new images, and another call carries on with what is left.
base::Result<void> qa_mark_session_deleted(const std::filesystem::path& account_home, std::string_view hub_address,
                                           std::string_view session_id) {
  std::lock_guard lock(image_store_lock());
  // The folder is created even for a session without images, because the marker needs a place to
  // stand.
  TRY_ASSIGN(const auto store, qa_image_store(account_home, hub_address, session_id, true));
  if (!store) return storage_error();
  const std::filesystem::path& folder = *store;
  struct stat info {};
  if (::stat((folder / kDeletedMarker).c_str(), &info) != 0) {
    TRY(create_flushed(folder / kDeletedMarker, {}));
  }

  // Names are collected first and removed later, so the folder does not change while it is being
  // listed.
  std::vector<std::string> doomed;
  {
    DIR* listing = ::opendir(folder.c_str());
    if (listing == nullptr) return storage_error();
    struct Close {
      DIR* dir;
      ~Close() { ::closedir(dir); }
    } close_listing{listing};
    for (;;) {
      // readdir returns null both at the end and on an error; only errno, cleared beforehand,
      // tells them apart.
      errno = 0;
      const dirent* entry = ::readdir(listing);
      if (entry == nullptr) {
        if (errno != 0) return storage_error();
        break;
      }
      const std::string name = base::lossy_utf8_per_part(entry->d_name);
      // The cleaned-up name serves only for the comparison; the raw one is kept because the path
      // must match the entry byte for byte.
      if (removed_by_deletion(name)) doomed.emplace_back(entry->d_name);
    }
  }
  for (const std::string& name : doomed) {
    const std::filesystem::path path = folder / name;
    // A link under a matching name stops the deletion with an error, while a folder or other
    // special entry is passed over below.
    TRY(qa_refuse_link(path));
    if (examine(path, info) != 0) return storage_error();
    if (!S_ISREG(info.st_mode)) continue;
    // A file that is already gone counts as removed.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return storage_error();
  }
  return base::ok();
}

}  // namespace zelqa::knowledge

#include "figures/detail/figure_bridge_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "base/atomic_file.h"
#include "base/json_strict.h"
#include "base/utf8.h"
#include "base/uuid.h"
#include "figures/figure_bridge.h"
#include "os/pipe_io.h"

namespace zelqa::figures::detail {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Deep enough for any request the editor reads; a deeper text is not one.
constexpr base::JsonLimits kRequestJsonLimits{.max_depth = 128};

std::unexpected<base::Error> system_failure(int error_number) {
  return base::fail(base::os_error_text(error_number));
}

bool own(const struct stat& info) { return info.st_uid == ::geteuid(); }

// The bytes of `fd` up to `limit` + 1, so that one byte too many shows.
base::Result<std::string> read_bounded(int fd, std::size_t limit) {
  std::string bytes;
  char buffer[65536];
  // Bounded: each round reads at least one byte or ends.
  while (bytes.size() <= limit) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return system_failure(errno);
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

// The name with its extension (after the last ".") replaced by `extension`.
std::string with_extension(std::string_view name, std::string_view extension) {
  const auto dot = name.rfind('.');
  return fmt::format("{}.{}", name.substr(0, dot == std::string_view::npos ? name.size() : dot),
                     extension);
}

}  // namespace

base::Result<std::optional<FigureBridgeFolder>> FigureBridgeFolder::open(
    const fs::path& account_folder, bool create) {
  if (create) {
    std::error_code error;
    fs::create_directories(account_folder, error);
    if (error) return base::fail(base::os_error_text(error.value()));
  }
  const int account_raw = ::open(account_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (account_raw < 0) {
    if (errno == ENOENT && !create) return std::optional<FigureBridgeFolder>();
    return system_failure(errno);
  }
  const os::UniqueFd account(account_raw);
  const std::string name(kFigureBridgeFolder);
  // Requests carry the user's paths and figure contents: the folder is the
  // account's own.
  if (create && ::mkdirat(account.get(), name.c_str(), 0700) != 0 && errno != EEXIST)
    return system_failure(errno);
  const int raw =
      ::openat(account.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) {
    if (errno == ENOENT && !create) return std::optional<FigureBridgeFolder>();
    return system_failure(errno);
  }
  os::UniqueFd fd(raw);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return system_failure(errno);
  if (!own(info)) return system_failure(EACCES);
  return std::optional<FigureBridgeFolder>(FigureBridgeFolder(std::move(fd)));
}

base::Result<FigureBridgeFolder> FigureBridgeFolder::open_folder(const fs::path& folder) {
  const int raw = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) return system_failure(errno);
  return FigureBridgeFolder(os::UniqueFd(raw));
}

base::Result<json> FigureBridgeFolder::read(std::string_view name) const {
  const std::string file(name);
  // Not blocking on a FIFO in a request's place; not following a link.
  const int raw =
      ::openat(fd_.get(), file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (raw < 0) return base::fail(std::string(kRequestNotFoundText));
  const os::UniqueFd fd(raw);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return base::fail(std::string(kRequestUnreadableText));
  if (!S_ISREG(info.st_mode) || !own(info)) return base::fail(std::string(kRequestNotFoundText));
  auto bytes = read_bounded(fd.get(), kFigureRequestMaxBytes);
  if (!bytes) return base::fail(std::string(kRequestUnreadableText));
  if (bytes->size() > kFigureRequestMaxBytes) return base::fail(std::string(kRequestTooLargeText));
  if (!base::is_valid_utf8(*bytes)) return base::fail(std::string(kRequestUnreadableText));
  auto value = base::parse_json_strict(*bytes, kRequestJsonLimits, base::RepeatedKeys::Last);
  if (!value) return base::fail(std::string(kRequestInvalidText));
  return std::move(*value);
}

bool FigureBridgeFolder::holds(std::string_view name) const {
  const std::string file(name);
  struct stat info {};
  return ::fstatat(fd_.get(), file.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
         S_ISREG(info.st_mode) && own(info);
}

bool FigureBridgeFolder::has_entry(std::string_view name) const {
  const std::string file(name);
  struct stat info {};
  return ::fstatat(fd_.get(), file.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

bool FigureBridgeFolder::foreign(std::string_view name) const {
  const std::string file(name);
  struct stat info {};
  return ::fstatat(fd_.get(), file.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && !own(info);
}

base::Result<os::UniqueFd> FigureBridgeFolder::write_locked(std::string_view name,
                                                            const json& value) const {
  if (has_entry(name)) return base::fail(std::string(kReceiptExistsText));
  const std::string target(name);
  const std::string text = value.dump(-1, ' ', false, json::error_handler_t::replace);

  // The content is written and flushed in an unnamed file, locked before it
  // has a name, and then linked in under the target's name, which fails when
  // that name is taken: a killed writer leaves nothing, and of two writers
  // exactly one succeeds. Where the file system has no unnamed files, a
  // named temporary ("<id>.writing-<uuid>") stands in for it.
  std::string temporary;
  int raw = ::openat(fd_.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (raw < 0) {
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return system_failure(errno);
    // Bounded: a clash needs a random name taken twice or a sweep between two
    // system calls.
    for (int attempt = 0; attempt < 8 && raw < 0; ++attempt) {
      temporary = with_extension(name, "writing-" + base::new_uuid_text());
      raw = ::openat(fd_.get(), temporary.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (raw < 0) {
        if (errno == EEXIST) continue;
        return system_failure(errno);
      }
      struct stat info {};
      if (::flock(raw, LOCK_EX) != 0 || ::fstat(raw, &info) != 0) {
        const int error = errno;
        ::close(raw);
        ::unlinkat(fd_.get(), temporary.c_str(), 0);
        return system_failure(error);
      }
      // A sweep took the name between its creation and the lock.
      if (info.st_nlink == 0) {
        ::close(raw);
        raw = -1;
      }
    }
    if (raw < 0) return system_failure(EEXIST);
  }
  os::UniqueFd fd(raw);
  auto drop_temporary = [&] {
    if (!temporary.empty()) ::unlinkat(fd_.get(), temporary.c_str(), 0);
  };
  if (temporary.empty() && ::flock(fd.get(), LOCK_EX) != 0) return system_failure(errno);
  if (auto written = os::write_all(fd.get(), text); !written) {
    drop_temporary();
    return std::unexpected(written.error());
  }
  if (base::fsync_retrying(fd.get()) != 0) {
    const int error = errno;
    drop_temporary();
    return system_failure(error);
  }
  int linked;
  if (temporary.empty()) {
    const std::string handle = fmt::format("/proc/self/fd/{}", fd.get());
    linked = ::linkat(AT_FDCWD, handle.c_str(), fd_.get(), target.c_str(), AT_SYMLINK_FOLLOW);
  } else {
    linked = ::linkat(fd_.get(), temporary.c_str(), fd_.get(), target.c_str(), 0);
  }
  const int link_error = errno;
  drop_temporary();
  if (linked != 0) {
    if (link_error == EEXIST) return base::fail(std::string(kReceiptExistsText));
    return system_failure(link_error);
  }
  // The new name itself survives a crash of the machine.
  (void)base::fsync_retrying(fd_.get());
  return fd;
}

base::Result<void> FigureBridgeFolder::rename(std::string_view from, std::string_view to) const {
  const std::string source(from);
  const std::string target(to);
  if (::renameat(fd_.get(), source.c_str(), fd_.get(), target.c_str()) != 0)
    return system_failure(errno);
  return base::ok();
}

void FigureBridgeFolder::remove(std::string_view name) const {
  if (holds(name)) ::unlinkat(fd_.get(), std::string(name).c_str(), 0);
}

void FigureBridgeFolder::remove_if_abandoned(std::string_view name) const {
  const std::string file(name);
  const int raw =
      ::openat(fd_.get(), file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (raw < 0) return;
  const os::UniqueFd fd(raw);
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || !own(opened)) return;
  // The writer locks the file before it has a name and holds the lock until
  // it has handed the file on; the kernel drops the lock of a dead process.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
  // Only the file that was locked: the name may have been taken since.
  struct stat named {};
  if (::fstatat(fd_.get(), file.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (named.st_dev == opened.st_dev && named.st_ino == opened.st_ino)
    ::unlinkat(fd_.get(), file.c_str(), 0);
}

base::Result<std::vector<std::string>> FigureBridgeFolder::names() const {
  // A listing of its own: the folder's descriptor keeps no reading position.
  const int raw = ::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) return system_failure(errno);
  DIR* listing = ::fdopendir(raw);
  if (listing == nullptr) {
    const int error = errno;
    ::close(raw);
    return system_failure(error);
  }
  std::vector<std::string> names;
  errno = 0;
  // Bounded: a folder holds finitely many entries, and each is met once.
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int error = errno;
  ::closedir(listing);
  if (error != 0) return system_failure(error);
  return names;
}

}  // namespace zelqa::figures::detail

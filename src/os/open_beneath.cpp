/*
 * Opens files relative to a folder descriptor without following links, and resolves paths to their
 * canonical form. A relative path is first split and checked as plain names; openat2 then walks it
 * in one call, and a walk by components takes over where that call is refused or unknown. Both
 * ways start from the caller's folder descriptor, which stays the caller's to close.
 */
#include "os/open_beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelqa::os {
namespace {

std::unexpected<base::Error> system_error(int error_number) { return base::fail(base::os_error_text(error_number)); }

// The components of `relative`, or none when it could climb out of the folder.
std::optional<std::vector<std::string>> plain_components(const std::filesystem::path& relative) {
  if (relative.is_absolute() || relative.has_root_path()) return std::nullopt;
  std::vector<std::string> names;
  for (const auto& part : relative) {
    const std::string& name = part.native();
    // A trailing slash yields an empty last part, so "a/./b/" becomes "a" and "b".
    if (name.empty() || name == ".") continue;
    if (name == "..") return std::nullopt;
    names.push_back(name);
  }
  // An empty path or "." names the folder itself, not something below it, and is refused like a
  // climb.
  if (names.empty()) return std::nullopt;
  return names;
}

// Without openat2 (kernels before 5.6, or a filter that refuses it): each
// folder of the path opened from the one before without following a link.
base::Result<UniqueFd> open_by_components(int folder_fd, const std::vector<std::string>& names, int flags) {
  // Owns the folder opened last, which must stay open while `at` borrows its number for the next
  // step.
  UniqueFd current;
  int at = folder_fd;
  // Stops before the last name, which is opened with the caller's flags: for "a/b/c" the loop
  // opens "a" and "b".
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    UniqueFd next(::openat(at, names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return system_error(errno);
    current = std::move(next);
    at = current.get();
  }
  UniqueFd file(::openat(at, names.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
  if (!file) return system_error(errno);
  return file;
}

}  // namespace

base::Result<UniqueFd> open_beneath(int folder_fd, const std::filesystem::path& relative, int flags) {
  const auto names = plain_components(relative);
  if (!names) return system_error(EXDEV);
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, folder_fd, relative.c_str(), &how, sizeof how);
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
  // These two can mean that the call itself is unavailable. Any other error is the answer of the
  // walk and is passed on.
  if (errno != ENOSYS && errno != EPERM) return system_error(errno);
  return open_by_components(folder_fd, *names, flags);
}

base::Result<UniqueFd> open_folder(const std::filesystem::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return system_error(errno);
  return fd;
}

base::Result<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  if (path.empty()) return system_error(ENOENT);
  // O_PATH needs no read permission on the file and does not wait on a FIFO.
  const UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!fd) return system_error(errno);
  const std::string link = "/proc/self/fd/" + std::to_string(fd.get());
  // readlink cuts a long path without an error, so an answer that fills the whole buffer is
  // treated as cut and left to the walk.
  char target[PATH_MAX + 1];
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
  // An answer that is no absolute path (a file deleted meanwhile, or /proc
  // missing) leaves the walk to decide.
  if (length > 0 && static_cast<std::size_t>(length) < sizeof target && target[0] == '/') {
    std::string_view named(target, static_cast<std::size_t>(length));
    // The kernel adds this ending for a removed file. An existing file whose name really ends so
    // also goes to the walk, which resolves it correctly.
    if (!named.ends_with(" (deleted)")) return std::filesystem::path(named);
  }
  std::error_code error;
  std::filesystem::path walked = std::filesystem::canonical(path, error);
  if (error) return base::fail(base::os_error_text(error.value()));
  return walked;
}

}  // namespace zelqa::os

#include "base/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <string>
#include <utility>

#include "base/random.h"
#include "base/uuid.h"

namespace zelqa::base {
namespace {

namespace fs = std::filesystem;

// Closes a descriptor on every path out of a function.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Gives the descriptor up without closing it.
  int release() && { return std::exchange(fd_, -1); }
  // Closes now, so that an error of close (delayed write errors on some file
  // systems) is seen.
  int close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

std::unexpected<Error> step_failed(std::string_view step, const fs::path& path, int error_number) {
  return fail(fmt::format("cannot {} {}: {}", step, path.string(), os_error_text(error_number)));
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

std::string own_prefix(const fs::path& path) {
  return fmt::format(".{}.tmp-", path.filename().string());
}

// A name beside the target that no other writer picks: dot-prefixed so that
// folder listings skip it, random so that two writers never share it.
fs::path own_name(const fs::path& path) {
  std::array<std::uint64_t, 2> random{};
  fill_random(random.data(), sizeof random);
  return path.parent_path() /
         fmt::format("{}{:016x}{:016x}", own_prefix(path), random[0], random[1]);
}

fs::path format_name(const fs::path& path, const TemporaryName& name) {
  return path.parent_path() /
         (name.prefix + (name.fresh_uuid ? new_uuid_text() : std::string()) + name.suffix);
}

bool is_lower_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen_place ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// True when `name` is a temporary that a writer of the target would make.
bool is_temporary_name(std::string_view name, std::string_view own,
                       const std::optional<TemporaryName>& format) {
  if (name.starts_with(own)) return true;
  if (!format || !name.starts_with(format->prefix)) return false;
  std::string_view rest = name.substr(format->prefix.size());
  if (!rest.ends_with(format->suffix)) return false;
  rest.remove_suffix(format->suffix.size());
  return format->fresh_uuid ? is_lower_uuid(rest) : rest.empty();
}

fs::path folder_of(const fs::path& path) {
  return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

// Removes the temporary `name` of the folder `folder_fd` unless its writer
// still holds it. A writer locks its temporary before the file has a name and
// keeps the lock until it is renamed away, so a lock that can be taken means
// that the writer has died (the kernel drops the locks of a dead process).
// A link in a temporary's place is no writer's and goes too.
void remove_if_abandoned(int folder_fd, const char* name) {
  const int raw =
      ::openat(folder_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (raw < 0) {
    if (errno == ELOOP) ::unlinkat(folder_fd, name, 0);
    return;
  }
  Fd fd(raw);
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
  // Only the file that was locked: the name may have been renamed away and
  // taken by another file since it was opened.
  struct stat named {};
  if (::fstatat(folder_fd, name, &named, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (named.st_dev == opened.st_dev && named.st_ino == opened.st_ino)
    ::unlinkat(folder_fd, name, 0);
}

// The content, flushed, in an unnamed file of the folder (O_TMPFILE), locked
// so that no sweep takes it for a leftover once it is named. Fails when the
// file system has no unnamed files.
Result<int> write_unnamed(const fs::path& folder, std::string_view content,
                          std::optional<mode_t> mode) {
  const int raw = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode.value_or(0666));
  if (raw < 0) return fail(os_error_text(errno));
  Fd fd(raw);
  if (::flock(fd.get(), LOCK_EX) != 0) return fail(os_error_text(errno));
  if (mode && ::fchmod(fd.get(), *mode) != 0) return fail(os_error_text(errno));
  TRY(write_all(fd.get(), content));
  if (fsync_retrying(fd.get()) != 0) return fail(os_error_text(errno));
  return std::move(fd).release();
}

// A new named temporary, created with `mode` at most so that the content is
// never more widely readable than asked, even for a moment, and locked. A
// sweep may take the name in the moment between its creation and the lock;
// then the file has no name any more and another is made.
Result<int> create_named(const fs::path& path, const FileWriteOptions& options,
                         std::optional<mode_t> mode, fs::path& temporary) {
  // Bounded: a clash needs a random name taken twice or a sweep between two
  // system calls.
  for (int attempt = 0; attempt < 8; ++attempt) {
    temporary =
        options.temporary_name ? format_name(path, *options.temporary_name) : own_name(path);
    const int raw =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode.value_or(0666));
    if (raw < 0) {
      if (errno == EEXIST) continue;
      return step_failed("create", temporary, errno);
    }
    Fd fd(raw);
    if (::flock(fd.get(), LOCK_EX) != 0) return step_failed("lock", temporary, errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return step_failed("create", temporary, errno);
    if (st.st_nlink > 0) return std::move(fd).release();
  }
  return step_failed("create", temporary, EEXIST);
}

// True when `path` is a regular file (not a link) whose bytes are exactly
// `content` and, when `mode` is given, whose permission bits are `mode`.
bool holds_exactly(const fs::path& path, std::string_view content, std::optional<mode_t> mode) {
  // Not blocking on a FIFO in its place; not following a link.
  const Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return false;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  if (mode && (info.st_mode & 07777) != *mode) return false;
  if (static_cast<std::uintmax_t>(info.st_size) != content.size()) return false;
  std::string held(content.size() + 1, '\0');
  std::size_t got = 0;
  while (got < held.size()) {
    const ssize_t n = ::read(fd.get(), held.data() + got, held.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got == content.size() && std::string_view(held.data(), got) == content;
}

}  // namespace

int fsync_retrying(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

void remove_stale_temporaries(const fs::path& path,
                              const std::optional<TemporaryName>& format_name) {
  if (!path.has_filename()) return;
  const std::string own = own_prefix(path);
  DIR* listing = ::opendir(folder_of(path).c_str());
  if (listing == nullptr) return;
  // Bounded: a folder holds finitely many entries, and each is looked at once.
  while (const dirent* entry = ::readdir(listing)) {
    if (is_temporary_name(entry->d_name, own, format_name))
      remove_if_abandoned(::dirfd(listing), entry->d_name);
  }
  ::closedir(listing);
}

Result<void> write_file_atomically(const fs::path& path, std::string_view content,
                                   const FileWriteOptions& options) {
  if (!path.has_filename()) return fail(fmt::format("not a file path: {}", path.string()));

  if (options.keep_when_unchanged && holds_exactly(path, content, options.mode)) {
    // What a crash in an earlier save left beside it still goes.
    remove_stale_temporaries(path, options.temporary_name);
    return ok();
  }

  // Without a requested mode, a replaced file keeps its permission bits.
  std::optional<mode_t> mode = options.mode;
  if (!mode) {
    struct stat existing {};
    if (::stat(path.c_str(), &existing) == 0) mode = existing.st_mode & 07777;
  }
  // What a crash in an earlier save left beside the target (it may hold a
  // secret that has since been removed from the target) goes now; this also
  // frees a fixed temporary name.
  remove_stale_temporaries(path, options.temporary_name);
  const fs::path folder = folder_of(path);

  fs::path temporary;
  auto remove_temporary = [&] { ::unlink(temporary.c_str()); };
  // Held, and with it the temporary's lock, until the temporary has become the
  // target: a sweep must never take a temporary that is about to be renamed.
  std::optional<Fd> held;
  if (auto unnamed = write_unnamed(folder, content, mode)) {
    // Named only once it is whole, and only for the moment before the rename.
    held.emplace(*unnamed);
    const std::string handle = fmt::format("/proc/self/fd/{}", held->get());
    int linked = -1;
    // Bounded: a clash needs a random name taken twice.
    for (int attempt = 0; attempt < 8 && linked != 0; ++attempt) {
      temporary =
          options.temporary_name ? format_name(path, *options.temporary_name) : own_name(path);
      linked = ::linkat(AT_FDCWD, handle.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW);
      if (linked != 0 && errno != EEXIST) return step_failed("name", temporary, errno);
    }
    if (linked != 0) return step_failed("name", temporary, EEXIST);
  } else {
    TRY_ASSIGN(const int raw_fd, create_named(path, options, mode, temporary));
    held.emplace(raw_fd);
    // open() is subject to the umask; an explicitly requested mode is not.
    if (mode && ::fchmod(held->get(), *mode) != 0) {
      const int e = errno;
      remove_temporary();
      return step_failed("set the permissions of", temporary, e);
    }
    if (auto written = write_all(held->get(), content); !written) {
      remove_temporary();
      return fail(fmt::format("cannot write {}: {}", temporary.string(), written.error().message));
    }
    if (fsync_retrying(held->get()) != 0) {
      const int e = errno;
      remove_temporary();
      return step_failed("flush", temporary, e);
    }
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int e = errno;
    remove_temporary();
    return step_failed("replace", path, e);
  }
  // The content was flushed before the rename, so closing cannot lose it.
  held.reset();
  // The rename itself lives in the folder; without this a crash can undo it.
  Fd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder_fd.get() < 0) return step_failed("open the folder", folder, errno);
  if (fsync_retrying(folder_fd.get()) != 0) return step_failed("flush the folder", folder, errno);
  return ok();
}

Result<void> append_line(const fs::path& path, std::string_view line,
                         const FileWriteOptions& options) {
  if (line.find('\n') != std::string_view::npos) {
    return fail(fmt::format("a log line for {} holds a line feed", path.string()));
  }
  std::string record;
  record.reserve(line.size() + 1);
  record.append(line);
  record.push_back('\n');
  return append_entry(path, record, options);
}

Result<void> append_entry(const fs::path& path, std::string_view entry,
                          const FileWriteOptions& options) {
  Fd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, options.mode.value_or(0666)));
  if (fd.get() < 0) return step_failed("open", path, errno);
  // One write call: in append mode the kernel places it whole at the end. A
  // short write (a full disk) is reported rather than continued, since the rest
  // would land after other writers' entries.
  ssize_t n;
  do {
    n = ::write(fd.get(), entry.data(), entry.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return step_failed("append to", path, errno);
  if (static_cast<std::size_t>(n) != entry.size()) {
    return fail(fmt::format("cannot append to {}: the entry was cut short", path.string()));
  }
  if (fd.close() != 0) return step_failed("close", path, errno);
  return ok();
}

}  // namespace zelqa::base

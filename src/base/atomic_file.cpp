#include "base/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>

#include "base/random.h"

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

int fsync_retrying(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// A number that tells this process's temporaries from those of an earlier
// process that had the same id.
std::uint64_t process_tag() {
  static const std::uint64_t tag = [] {
    std::uint64_t value = 0;
    fill_random(&value, sizeof value);
    return value;
  }();
  return tag;
}

std::string temporary_prefix(const fs::path& path) {
  return fmt::format(".{}.tmp-", path.filename().string());
}

// A name beside the target that no other writer picks: dot-prefixed so that
// folder listings skip it, random so that two writers never share it, and
// naming its writer so that a later save can tell a crash's leftover.
fs::path temporary_name(const fs::path& path) {
  std::uint64_t random = 0;
  fill_random(&random, sizeof random);
  return path.parent_path() /
         fmt::format("{}{}.{:016x}-{:016x}", temporary_prefix(path), ::getpid(), process_tag(), random);
}

fs::path folder_of(const fs::path& path) {
  return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

// True when the temporary named `suffix` (what follows the prefix) belongs to
// a writer that can no longer finish it: a process that has ended, an earlier
// process with this one's id, or a name of no writer at all.
bool is_abandoned(std::string_view suffix) {
  unsigned long long pid = 0;
  unsigned long long tag = 0;
  unsigned long long random = 0;
  int consumed = 0;
  const std::string text(suffix);
  if (std::sscanf(text.c_str(), "%llu.%16llx-%16llx%n", &pid, &tag, &random, &consumed) != 3 ||
      static_cast<std::size_t>(consumed) != text.size() || pid == 0 ||
      pid > static_cast<unsigned long long>(std::numeric_limits<pid_t>::max())) {
    return true;
  }
  if (static_cast<pid_t>(pid) == ::getpid()) return tag != process_tag();
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

// The content, flushed, in an unnamed file of the folder (O_TMPFILE), so that
// a crash before it is named leaves nothing behind. Fails when the file
// system has no unnamed files.
Result<int> write_unnamed(const fs::path& folder, std::string_view content, std::optional<mode_t> mode) {
  const int raw = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode.value_or(0666));
  if (raw < 0) return fail(os_error_text(errno));
  Fd fd(raw);
  if (mode && ::fchmod(fd.get(), *mode) != 0) return fail(os_error_text(errno));
  TRY(write_all(fd.get(), content));
  if (fsync_retrying(fd.get()) != 0) return fail(os_error_text(errno));
  const int kept = fd.get();
  (void)std::move(fd).release();
  return kept;
}

}  // namespace

void remove_stale_temporaries(const fs::path& path) {
  if (!path.has_filename()) return;
  const std::string prefix = temporary_prefix(path);
  const fs::path folder = folder_of(path);
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) return;
  // Bounded: a folder holds finitely many entries, and each is looked at once.
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(prefix)) continue;
    if (is_abandoned(name.substr(prefix.size()))) ::unlinkat(::dirfd(listing), entry->d_name, 0);
  }
  ::closedir(listing);
}

Result<void> write_file_atomically(const fs::path& path, std::string_view content,
                                   const FileWriteOptions& options) {
  if (!path.has_filename()) return fail(fmt::format("not a file path: {}", path.string()));

  // Without a requested mode, a replaced file keeps its permission bits.
  std::optional<mode_t> mode = options.mode;
  if (!mode) {
    struct stat existing {};
    if (::stat(path.c_str(), &existing) == 0) mode = existing.st_mode & 07777;
  }
  // What a crash in an earlier save left beside the target (it may hold a
  // secret that has since been removed from the target) goes now.
  remove_stale_temporaries(path);
  const fs::path folder = folder_of(path);

  fs::path temporary;
  auto remove_temporary = [&] { ::unlink(temporary.c_str()); };
  // A temporary whose name the file's format fixes is a plain file from the
  // start; otherwise it is unnamed while it is written.
  const bool named = !options.temporary_name.empty();
  Result<int> unnamed = fail("a named temporary");
  if (!named) unnamed = write_unnamed(folder, content, mode);
  if (unnamed) {
    // Named only once it is whole, and only for the moment before the rename.
    Fd fd(*unnamed);
    const std::string handle = fmt::format("/proc/self/fd/{}", fd.get());
    int linked = -1;
    for (int attempt = 0; attempt < 8 && linked != 0; ++attempt) {
      temporary = temporary_name(path);
      linked = ::linkat(AT_FDCWD, handle.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW);
      if (linked != 0 && errno != EEXIST) return step_failed("name", temporary, errno);
    }
    if (linked != 0) return step_failed("name", temporary, EEXIST);
    if (fd.close() != 0) {
      const int e = errno;
      remove_temporary();
      return step_failed("close", temporary, e);
    }
  } else {
    int raw_fd = -1;
    // Created with the final mode at most, so that the content is never more
    // widely readable than asked, even for a moment.
    const auto create = [&] {
      return ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode.value_or(0666));
    };
    if (named) {
      // An earlier temporary of that name is replaced; removed first, so that
      // neither its mode nor a link in its place is taken over.
      temporary = folder / options.temporary_name;
      ::unlink(temporary.c_str());
      raw_fd = create();
      if (raw_fd < 0) return step_failed("create", temporary, errno);
    }
    for (int attempt = 0; attempt < 8 && raw_fd < 0; ++attempt) {
      temporary = temporary_name(path);
      raw_fd = create();
      if (raw_fd < 0 && errno != EEXIST) return step_failed("create", temporary, errno);
    }
    if (raw_fd < 0) return step_failed("create", temporary, EEXIST);
    Fd fd(raw_fd);

    // open() is subject to the umask; an explicitly requested mode is not.
    if (mode && ::fchmod(fd.get(), *mode) != 0) {
      const int e = errno;
      remove_temporary();
      return step_failed("set the permissions of", temporary, e);
    }
    if (auto written = write_all(fd.get(), content); !written) {
      remove_temporary();
      return fail(fmt::format("cannot write {}: {}", temporary.string(), written.error().message));
    }
    if (fsync_retrying(fd.get()) != 0) {
      const int e = errno;
      remove_temporary();
      return step_failed("flush", temporary, e);
    }
    if (fd.close() != 0) {
      const int e = errno;
      remove_temporary();
      return step_failed("close", temporary, e);
    }
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int e = errno;
    remove_temporary();
    return step_failed("replace", path, e);
  }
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

#include "base/atomic_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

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

// A name beside the target that no other writer picks: dot-prefixed so that
// folder listings skip it, random so that two writers never share it.
fs::path temporary_name(const fs::path& path) {
  std::uint64_t random = 0;
  fill_random(&random, sizeof random);
  return path.parent_path() / fmt::format(".{}.tmp-{:016x}", path.filename().string(), random);
}

fs::path folder_of(const fs::path& path) {
  return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

}  // namespace

Result<void> write_file_atomically(const fs::path& path, std::string_view content,
                                   const FileWriteOptions& options) {
  if (!path.has_filename()) return fail(fmt::format("not a file path: {}", path.string()));

  // Without a requested mode, a replaced file keeps its permission bits.
  std::optional<mode_t> mode = options.mode;
  if (!mode) {
    struct stat existing {};
    if (::stat(path.c_str(), &existing) == 0) mode = existing.st_mode & 07777;
  }

  fs::path temporary;
  int raw_fd = -1;
  for (int attempt = 0; attempt < 8 && raw_fd < 0; ++attempt) {
    temporary = temporary_name(path);
    // Created with the final mode at most, so that the content is never more
    // widely readable than asked, even for a moment.
    raw_fd =
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode.value_or(0666));
    if (raw_fd < 0 && errno != EEXIST) return step_failed("create", temporary, errno);
  }
  if (raw_fd < 0) return step_failed("create", temporary, EEXIST);
  Fd fd(raw_fd);

  auto remove_temporary = [&] { ::unlink(temporary.c_str()); };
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
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int e = errno;
    remove_temporary();
    return step_failed("replace", path, e);
  }
  // The rename itself lives in the folder; without this a crash can undo it.
  const fs::path folder = folder_of(path);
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

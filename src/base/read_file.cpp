/*
 * Reads a regular file into a string under a byte limit. The bounded read does the work on one
 * open descriptor, so the type, size and identity it checks belong to the same file whose bytes it
 * returns. The two whole-file forms call it with the largest possible limit and keep just the
 * errno of a failure.
 */
#include "base/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace zelqa::base {

namespace {

using Step = ReadFailure::Step;

// Closes the descriptor on each way out of the read. A failure copies errno before this destructor
// runs, so the close cannot change the reported error.
class ClosingFd {
 public:
  explicit ClosingFd(int fd) : fd_(fd) {}
  ~ClosingFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ClosingFd(const ClosingFd&) = delete;
  ClosingFd& operator=(const ClosingFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::expected<std::string, int> errno_of(std::expected<std::string, ReadFailure> read) {
  if (read) return std::move(*read);
  return std::unexpected(read.error().error);
}

}  // namespace

std::expected<std::string, ReadFailure> read_file_bounded(const std::filesystem::path& path,
                                                          std::size_t limit,
                                                          FileIdentity* identity) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  // It has no effect on the reads of a regular file.
  const ClosingFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return std::unexpected(ReadFailure{Step::open, errno});
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(ReadFailure{Step::read, errno});
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(ReadFailure{Step::kind, S_ISDIR(info.st_mode) ? EISDIR : EINVAL});
  }
  const auto announced = static_cast<std::uint64_t>(info.st_size > 0 ? info.st_size : 0);
  if (announced > limit) return std::unexpected(ReadFailure{Step::too_large, EFBIG});
  if (identity != nullptr) *identity = file_identity_of(info);

  // One byte past the limit tells a file of exactly the limit from one that
  // grew; files of /proc announce no size at all.
  const std::size_t most = limit == std::numeric_limits<std::size_t>::max() ? limit : limit + 1;
  std::string bytes;
  // The extra byte lets an unchanged file reach its end without growing the buffer: 100 announced
  // bytes give 101, and the read that returns 0 still has room to ask for one.
  bytes.resize(std::min<std::size_t>(most, static_cast<std::size_t>(announced) + 1));
  std::size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) {
      // Full at the largest size allowed; the check after the loop then reports the growth.
      if (filled >= most) break;
      // A file that announces no size starts with 1 byte and goes on with 8194.
      bytes.resize(std::min(most, bytes.size() * 2 + 8192));
    }
    const ssize_t got = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ReadFailure{Step::read, errno});
    }
    if (got == 0) break;
    filled += static_cast<std::size_t>(got);
  }
  if (filled > limit) return std::unexpected(ReadFailure{Step::grew, EFBIG});
  bytes.resize(filled);
  return bytes;
}

std::expected<std::string, int> read_whole_file(const std::filesystem::path& path) {
  return errno_of(read_file_bounded(path, std::numeric_limits<std::size_t>::max()));
}

std::expected<std::string, int> read_whole_file(const std::filesystem::path& path,
                                                FileIdentity& identity) {
  return errno_of(read_file_bounded(path, std::numeric_limits<std::size_t>::max(), &identity));
}

}  // namespace zelqa::base

/*
 * Opens a file, confirms through the descriptor that it is a regular one, and reads it in pieces
 * up to a cap.
 */
#include "research/detail/research_file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "os/unique_fd.h"

namespace zelqa::research::detail {

std::expected<std::string, int> read_capped_file(const std::filesystem::path& path, std::size_t cap) {
  // O_NOFOLLOW covers only the last path component. O_NONBLOCK keeps opening a FIFO from waiting
  // for a writer.
  os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return std::unexpected(errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(errno);
  if (!S_ISREG(info.st_mode)) return std::unexpected(EINVAL);
  std::string bytes;
  char buffer[65536];
  while (bytes.size() <= cap) {
    // With a cap of 100, up to 101 bytes are read; the extra byte tells the caller that the file
    // is too long.
    const std::size_t want = std::min(sizeof buffer, cap + 1 - bytes.size());
    const ssize_t got = ::read(fd.get(), buffer, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (got == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
  return bytes;
}

}  // namespace zelqa::research::detail

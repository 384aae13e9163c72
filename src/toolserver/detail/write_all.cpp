/*
 * Repeats write or writev until the kernel has taken every byte; false may come after part was
 * already written.
 */
#include "toolserver/detail/write_all.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace zelqa::toolserver::detail {

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    // Zero counts as failure too, since retrying without progress could spin forever.
    if (put <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(put));
  }
  return true;
}

bool write_all(int fd, std::span<const std::string_view> pieces) {
  std::vector<iovec> left;
  left.reserve(pieces.size());
  for (const std::string_view piece : pieces) {
    // Were only empty pieces passed on, writev would return 0 and the call would report failure.
    if (!piece.empty())
      left.push_back({.iov_base = const_cast<char*>(piece.data()), .iov_len = piece.size()});
  }
  std::size_t first = 0;
  while (first < left.size()) {
    const ssize_t put = ::writev(fd, left.data() + first, static_cast<int>(left.size() - first));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    // Drop what was written: whole pieces, then the front of the next.
    auto written = static_cast<std::size_t>(put);
    while (written > 0 && written >= left[first].iov_len) written -= left[first++].iov_len;
    // With pieces of 5 and 4 bytes and 7 written, the second resumes 2 bytes in with 2 left.
    if (written > 0) {
      left[first].iov_base = static_cast<char*>(left[first].iov_base) + written;
      left[first].iov_len -= written;
    }
  }
  return true;
}

}  // namespace zelqa::toolserver::detail

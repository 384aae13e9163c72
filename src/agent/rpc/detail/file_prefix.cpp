/*
 * Reads the start of a file in a loop, because one read may return fewer bytes than asked for.
 */
#include "agent/rpc/detail/file_prefix.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zelqa::agent::rpc::detail {

std::optional<std::string> read_file_prefix(const std::filesystem::path& path,
                                            std::size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  std::string bytes(max_bytes, '\0');
  std::size_t filled = 0;
  bool failed = false;
  while (filled < bytes.size()) {
    const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    // EAGAIN means no data is ready on the non-blocking descriptor; it ends the loop and keeps the
    // bytes read so far.
    if (got < 0 && errno != EAGAIN) failed = true;
    if (got <= 0) break;
    filled += static_cast<std::size_t>(got);
  }
  ::close(fd);
  if (failed) return std::nullopt;
  // Cuts off the zero padding when the file is shorter than the limit.
  bytes.resize(filled);
  return bytes;
}

}  // namespace zelqa::agent::rpc::detail

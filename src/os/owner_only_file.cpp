/*
 * Swaps a file that group or others have any permission on for a 0600 copy, working through one
 * descriptor opened at the start. That descriptor stays on the old file after the copy takes over
 * the path, so a second read through it finds what was appended meanwhile.
 */
#include "os/owner_only_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <string>

#include "base/atomic_file.h"
#include "os/pipe_io.h"
#include "os/unique_fd.h"

namespace zelqa::os {
namespace {

constexpr mode_t kOwnerOnly = 0600;

// Starts at the descriptor's current offset and leaves it at the end, so a second call returns
// only bytes added since the first.
base::Result<std::string> read_to_end(int fd) {
  std::string content;
  std::array<char, 65536> buffer;
  for (;;) {
    TRY_ASSIGN(const std::size_t read, read_some(fd, buffer));
    if (read == 0) return content;
    content.append(buffer.data(), read);
  }
}

}  // namespace

base::Result<void> make_owner_only(const std::filesystem::path& path) {
  // Non-blocking, so that a FIFO in its place cannot hold the open up.
  UniqueFd old(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!old) {
    if (errno == ENOENT) return base::ok();
    return base::fail(fmt::format("cannot open {}: {}", path.string(), base::os_error_text(errno)));
  }
  struct stat info {};
  if (::fstat(old.get(), &info) != 0) {
    return base::fail(
        fmt::format("cannot look at {}: {}", path.string(), base::os_error_text(errno)));
  }
  if (!S_ISREG(info.st_mode))
    return base::fail(fmt::format("{} is not a regular file", path.string()));
  // Mode 0640 leaves 040 under this mask and is copied; 0600 leaves 0 and returns here.
  if ((info.st_mode & 077) == 0) return base::ok();
  TRY_ASSIGN(const std::string content, read_to_end(old.get()));
  TRY(base::write_file_atomically(path, content, {.mode = kOwnerOnly}));
  TRY_ASSIGN(const std::string late, read_to_end(old.get()));
  if (!late.empty()) TRY(base::append_entry(path, late, {.mode = kOwnerOnly}));
  return base::ok();
}

}  // namespace zelqa::os

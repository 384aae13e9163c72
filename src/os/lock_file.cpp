/*
 * Ties a flock to the lifetime of one open descriptor, with a flag that remembers whether this
 * object holds the lock. A move hands both over and leaves the source with -1 and false, so its
 * destructor closes nothing.
 */
#include "os/lock_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace zelqa::os {

base::Result<LockFile> LockFile::open(const std::filesystem::path& path) {
  int fd;
  do {
    // Owner-only: anyone who can open the file can hold its lock.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::fail(base::os_error_text(errno));
  return LockFile(fd);
}

LockFile::LockFile(LockFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), locked_(std::exchange(other.locked_, false)) {}

LockFile& LockFile::operator=(LockFile&& other) noexcept {
  if (this != &other) {
    // Closing first gives up the lock this object held and keeps its old descriptor from leaking.
    close_file();
    fd_ = std::exchange(other.fd_, -1);
    locked_ = std::exchange(other.locked_, false);
  }
  return *this;
}

LockFile::~LockFile() { close_file(); }

void LockFile::close_file() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  locked_ = false;
}

base::Result<LockFile::Attempt> LockFile::try_lock() {
  ZELQA_ASSERT(fd_ >= 0, "a moved-from lock file cannot be locked");
  if (locked_) return Attempt::taken;
  int rc;
  do {
    rc = ::flock(fd_, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) {
    locked_ = true;
    return Attempt::taken;
  }
  // With LOCK_NB, flock reports a conflicting lock as EWOULDBLOCK, which is an expected answer
  // here and not an error.
  if (errno == EWOULDBLOCK) return Attempt::held_elsewhere;
  return base::fail(base::os_error_text(errno));
}

}  // namespace zelqa::os

/*
 * Takes a snapshot of a file's metadata, by path or by open descriptor, for telling whether the
 * file is still the same and unchanged. Both routes fill the identity through one function, so
 * their results are comparable.
 */
#include "base/file_identity.h"

namespace zelqa::base {
namespace {

// Widened to 64 bits before multiplying; 2 s and 5 ns give 2'000'000'005.
std::int64_t nanoseconds(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

}  // namespace

FileIdentity file_identity_of(const struct stat& metadata) {
  return {.device = metadata.st_dev,
          .inode = metadata.st_ino,
          .size = static_cast<std::int64_t>(metadata.st_size),
          .modified_ns = nanoseconds(metadata.st_mtim),
          .changed_ns = nanoseconds(metadata.st_ctim)};
}

// Follows symbolic links, so the identity is that of the link's target.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat metadata {};
  if (::stat(path.c_str(), &metadata) != 0) return std::nullopt;
  return file_identity_of(metadata);
}

std::optional<FileIdentity> file_identity(int fd) {
  struct stat metadata {};
  if (::fstat(fd, &metadata) != 0) return std::nullopt;
  return file_identity_of(metadata);
}

// A change time exactly the settling period ago counts as settled; one in the future does not.
bool file_identity_settled(const FileIdentity& identity,
                           std::chrono::system_clock::time_point now) {
  const auto now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  const auto settles =
      std::chrono::duration_cast<std::chrono::nanoseconds>(kFileIdentitySettles).count();
  return identity.changed_ns <= now_ns - settles;
}

}  // namespace zelqa::base

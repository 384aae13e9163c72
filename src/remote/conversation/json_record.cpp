/*
 * Puts records on disk so that a reader meets whole files. One way replaces a record through the
 * shared atomic writer; the other claims a name once, by filling and flushing a temporary file and
 * then hard-linking it to the final name. The link itself decides who wins, so no separate
 * existence test can go stale in between.
 */
#include "remote/conversation/json_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/atomic_file.h"
#include "base/uuid.h"

namespace zelqa::remote::conversation {

base::Result<void> write_json_atomic(const std::filesystem::path& path,
                                     const nlohmann::json& value) {
  return base::write_file_atomically(
      path, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
      {.temporary_name =
           base::TemporaryName{.prefix = path.stem().string() + ".", .suffix = ".tmp"}});
}

namespace {

// Writes `content` whole into a new file, flushed; removed again on failure.
base::Result<void> write_new_file(const std::filesystem::path& path, std::string_view content) {
  // O_EXCL refuses a name that already exists, so the unlink on failure below can remove only a
  // file this call created.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::fail(base::os_error_text(errno));
  int error = 0;
  for (std::size_t written = 0; written < content.size();) {
    const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      break;
    }
    // A write may take fewer bytes than asked: if 4 of 10 go out, the next round sends the 6 left
    // from offset 4.
    written += static_cast<std::size_t>(n);
  }
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  // A close error counts as a failed write too, but it does not replace an earlier error.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    ::unlink(path.c_str());
    return base::fail(base::os_error_text(error));
  }
  return base::ok();
}

}  // namespace

base::Result<bool> create_file_once(const std::filesystem::path& path, std::string_view content) {
  // The temporary file sits in the target's folder because a hard link cannot cross file systems.
  const auto temporary =
      path.parent_path() / ("." + path.filename().string() + "." + base::new_uuid_text() + ".tmp");
  TRY(write_new_file(temporary, content));
  const int linked = ::link(temporary.c_str(), path.c_str());
  // Saved before the unlink, which may change errno.
  const int error = errno;
  ::unlink(temporary.c_str());
  if (linked == 0) return true;
  if (error == EEXIST) return false;
  return base::fail(base::os_error_text(error));
}

}  // namespace zelqa::remote::conversation

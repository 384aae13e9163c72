#include "app/workspace_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

#include "app/local_path.h"
#include "app/workspace_files.h"
#include "base/ascii.h"
#include "base/base64.h"
#include "base/utf8.h"
#include "os/open_beneath.h"

namespace zelqa::app {
namespace {

namespace fs = std::filesystem;

base::Result<std::string> system_error(int error_number) {
  return base::fail(base::os_error_text(error_number));
}

// Reads a regular file of at most `limit` bytes from the descriptor that was
// checked, so that what was checked is what is read.
base::Result<std::string> read_bounded(int fd, const struct stat& info, std::uint64_t limit) {
  if (!S_ISREG(info.st_mode)) return system_error(S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error(errno);
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
    // The file grew after its size was checked.
    if (bytes.size() > limit) return base::fail(std::string(kImageTooLargeText));
  }
  return bytes;
}

// The resolved file, opened from the resolved folder without following a
// link at any component: a folder of the path swapped for a link since the
// check is refused rather than followed outside.
base::Result<os::UniqueFd> open_checked(const fs::path& folder_canonical, const fs::path& file) {
  if (file == folder_canonical) {
    os::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) return base::fail(base::os_error_text(errno));
    return fd;
  }
  TRY_ASSIGN(const os::UniqueFd folder_fd, os::open_folder(folder_canonical));
  return os::open_beneath(folder_fd.get(), file.lexically_relative(folder_canonical), O_RDONLY | O_NONBLOCK);
}

}  // namespace

std::optional<std::string_view> image_mime_type(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view extension = file_name.substr(dot + 1);
  if (!base::is_valid_utf8(extension)) return std::nullopt;
  // ASCII lower-casing decides the same as full Unicode lower-casing for
  // these ASCII extensions.
  const std::string lower = base::ascii_lowercase(extension);
  if (lower == "jpeg" || lower == "jpg") return "image/jpeg";
  if (lower == "png") return "image/png";
  if (lower == "svg") return "image/svg+xml";
  return std::nullopt;
}

base::Result<std::string> workspace_image_data_url(const fs::path& folder, std::string_view rel) {
  std::error_code ec;
  const fs::path folder_canonical = fs::canonical(folder, ec);
  if (ec) return system_error(ec.value());
  if (rel.find('\0') != std::string_view::npos) return system_error(EINVAL);
  const fs::path file = fs::canonical(folder_canonical / fs::path(rel), ec);
  if (ec) return system_error(ec.value());
  if (!path_is_within(file, folder_canonical)) return base::fail(std::string(kImageOutsideFolderText));

  TRY_ASSIGN(const os::UniqueFd fd, open_checked(folder_canonical, file));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return system_error(errno);
  if (static_cast<std::uint64_t>(info.st_size) > kLargestImageBytes)
    return base::fail(std::string(kImageTooLargeText));
  const auto mime = image_mime_type(file.filename().native());
  if (!mime) return base::fail(std::string(kImageTypeText));

  TRY_ASSIGN(const std::string bytes, read_bounded(fd.get(), info, kLargestImageBytes));
  std::string url = "data:";
  url += *mime;
  url += ";base64,";
  url += base::base64_encode(bytes);
  return url;
}

base::Result<nlohmann::json> read_workspace_image(std::string_view rel,
                                                  const std::optional<std::string>& path,
                                                  std::string_view workspace_dir) {
  TRY_ASSIGN(const std::string folder, workspace_command_folder(path, workspace_dir));
  TRY_ASSIGN(std::string url, workspace_image_data_url(folder, rel));
  return nlohmann::json(std::move(url));
}

}  // namespace zelqa::app

/*
 * Probes the disk for its callers and appends one option row. The look-ups share one existence
 * test that takes errors for absence, so a path that cannot be examined counts as missing; the
 * append instead reports the system's error. Nothing is kept between calls, so an answer holds
 * only for the moment of the probe.
 */
#include "app/file_probes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "os/platform_paths.h"

namespace zelqa::app {
namespace {

namespace fs = std::filesystem;

bool exists_following_links(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(path, ignored);
}

// The single-precision size as the shortest decimal that reads back as the
// same float, so that 0.1f is written 0.1 and not 0.10000000149011612.
double float_as_written(float value) {
  return std::stod(fmt::format("{}", value));
}

}  // namespace

std::optional<fs::path> first_existing_path(const fs::path& folder, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    fs::path candidate = folder / name;
    if (exists_following_links(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> find_venv_python(const fs::path& folder) {
  // The venv's own programs folder and Python, as this platform lays them out.
  const fs::path python_in_venv =
      os::venv_scripts_relative().filename() / os::executable_file_name("python");
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) return std::nullopt;
  // Advancing with an error code makes a listing that breaks off midway end as "not found" instead
  // of throwing.
  for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    const std::string name = it->path().filename().string();
    if (name.size() < 5 || !name.starts_with("venv-")) continue;
    fs::path python = it->path() / python_in_venv;
    if (exists_following_links(python)) return python;
  }
  return std::nullopt;
}

nlohmann::ordered_json refdata_entry_status(const fs::path& refdata_dir, const RefdataPackInfo& pack) {
  // An absolute pack.relative would replace refdata_dir in this join, so it has to be relative.
  const fs::path path = refdata_dir / pack.relative;
  nlohmann::ordered_json entry;
  entry["id"] = pack.id;
  entry["name"] = pack.name;
  entry["desc"] = pack.desc;
  entry["group"] = pack.group;
  entry["sizeMb"] = float_as_written(pack.size_mb);
  entry["installed"] = exists_following_links(path);
  entry["path"] = path.string();
  return entry;
}

base::Result<void> export_raster_option(const fs::path& options_file) {
  static constexpr std::string_view kRow = "\"exportRaster\"\t\"TRUE\"\n";
  const int fd = ::open(options_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return base::fail(base::os_error_text(errno));
  std::string_view left = kRow;
  while (!left.empty()) {
    const ssize_t put = ::write(fd, left.data(), left.size());
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      // A write of 0 bytes sets no errno, so EIO stands in; the value is saved before close can
      // overwrite errno.
      const int error = put < 0 ? errno : EIO;
      ::close(fd);
      return base::fail(base::os_error_text(error));
    }
    // After a short write the loop goes on with the rest: 10 of the 22 bytes written leave 12.
    left.remove_prefix(static_cast<std::size_t>(put));
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return base::fail(base::os_error_text(errno));
  return base::ok();
}

}  // namespace zelqa::app

/*
 * Judges whether a folder may be served by comparing it with the user's homes and a fixed list of
 * system folders, in opposite directions: a home rules out itself and what lies above it, a system
 * folder itself and what lies below.
 */
#include "agent/files/servable_folder.h"

#include <array>
#include <string_view>
#include <system_error>

#include "app/local_path.h"
#include "os/profile_dir.h"

namespace zelqa::agent::files {
namespace fs = std::filesystem;

namespace {

// The folders of the system itself, each with everything below it.
constexpr std::array<std::string_view, 15> kSystemFolders = {
    "/bin", "/boot", "/dev", "/etc", "/lib", "/lib32", "/lib64", "/libx32",
    "/proc", "/root", "/run", "/sbin", "/sys", "/usr", "/var"};

}  // namespace

std::vector<fs::path> user_homes() {
  std::vector<fs::path> homes;
  const auto add = [&](const fs::path& home) {
    std::error_code ec;
    fs::path canonical = fs::weakly_canonical(home, ec);
    // A home that cannot be resolved is still listed, in its normalised spelling, so that it stays
    // protected.
    homes.push_back(ec ? home.lexically_normal() : std::move(canonical));
  };
  if (auto home = os::profile_dir_from_env()) add(*home);
  if (auto home = os::profile_dir()) add(*home);
  return homes;
}

bool is_servable_folder(const fs::path& folder, const std::vector<fs::path>& homes) {
  if (folder.empty() || !folder.is_absolute() || folder == folder.root_path()) return false;
  // With the home /home/ann, both /home and /home/ann are refused, while /home/ann/pictures passes
  // this loop.
  for (const fs::path& home : homes) {
    if (home.is_absolute() && app::path_is_within(home, folder)) return false;
  }
  for (std::string_view system : kSystemFolders) {
    if (app::path_is_within(folder, fs::path(system))) return false;
  }
  return true;
}

}  // namespace zelqa::agent::files

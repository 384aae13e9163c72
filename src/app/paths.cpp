/*
 * Settles where the program keeps its data and names one account's folders below a given root. The
 * environment decides first, then the profile folder, and either answer loses its Windows prefix.
 * Deriving the paths touches no disk, so the folders need create_app_folders before use. No state
 * is kept between calls, so a changed environment shows at the next resolve_home.
 */
#include "app/paths.h"

#include <string>
#include <string_view>
#include <system_error>

#include "base/utf8.h"
#include "os/environment.h"
#include "os/profile_dir.h"

namespace zelqa::app {
namespace {

// The path as UTF-8 text; bytes that are not UTF-8 become U+FFFD, so that a
// strange folder name cannot make the JSON unwritable.
std::string path_text(const std::filesystem::path& path) {
  const std::string bytes = path.string();
  if (base::is_valid_utf8(bytes)) return bytes;
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    // The longest well-formed piece at this byte, if any.
    std::size_t length = 0;
    // No UTF-8 character is longer than four bytes, but a piece may hold several. For "ab", 0xFF,
    // "c", the sizes 4 and 3 fail, 2 takes "ab", 0xFF is replaced alone and "c" is copied.
    for (std::size_t n = 4; n >= 1 && length == 0; --n) {
      // The bound is tested first because substr clips at the end, and `length` would then exceed
      // the bytes there.
      if (i + n <= bytes.size() && base::is_valid_utf8(std::string_view(bytes).substr(i, n))) {
        length = n;
      }
    }
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes, i, length);
      i += length;
    }
  }
  return out;
}

}  // namespace

AppPaths derive_app_paths(const std::filesystem::path& root) {
  AppPaths paths;
  paths.root = root;
  paths.dsh_home = root / "dsh-home";
  paths.bioenv = root / "bioenv";
  paths.workspace = root / "workspace";
  paths.skills = paths.dsh_home / "skills";
  paths.logs = root / "logs";
  return paths;
}

void create_app_folders(const AppPaths& paths) {
  for (const auto* folder :
       {&paths.root, &paths.dsh_home, &paths.bioenv, &paths.workspace, &paths.skills, &paths.logs}) {
    // The error_code form does not throw, so one failed folder does not stop the rest.
    std::error_code ignored;
    std::filesystem::create_directories(*folder, ignored);
  }
}

nlohmann::json app_paths_json(const AppPaths& paths) {
  // nlohmann::json keeps its keys in byte order.
  return nlohmann::json{{"root", path_text(paths.root)},
                        {"dshHome", path_text(paths.dsh_home)},
                        {"bioenv", path_text(paths.bioenv)},
                        {"workspace", path_text(paths.workspace)},
                        {"skills", path_text(paths.skills)},
                        {"logs", path_text(paths.logs)}};
}

std::filesystem::path strip_verbatim_prefix(const std::filesystem::path& path) {
  constexpr std::string_view kPrefix = R"(\\?\)";
  const std::string text = path.string();
  // `\\?\C:\data` becomes `C:\data`; the prefix alone becomes an empty path.
  if (text.size() > 3 && std::string_view(text).starts_with(kPrefix)) {
    return std::filesystem::path(text.substr(kPrefix.size()));
  }
  return path;
}

std::optional<std::filesystem::path> home_from_env() {
  for (const char* name : {"ZELQA_HOME", "KAVREL_HOME"}) {
    auto value = os::get_env(name);
    if (value && !value->empty()) return std::filesystem::path(*value);
  }
  return std::nullopt;
}

std::filesystem::path home_in_profile(const std::filesystem::path& profile) {
  const auto kavrel = profile / "Kavrel";
  // Keeps a failed lookup from throwing; a link to a missing target counts as absent, which
  // selects "Zelqa".
  std::error_code error;
  // Any entry whose attributes can be read counts, a file too.
  if (std::filesystem::exists(std::filesystem::status(kavrel, error))) return kavrel;
  return profile / "Zelqa";
}

base::Result<std::filesystem::path> resolve_home() {
  if (auto home = home_from_env()) return strip_verbatim_prefix(*home);
  const auto profile = os::profile_dir_from_env();
  if (!profile) return base::fail("home directory");
  return strip_verbatim_prefix(home_in_profile(*profile));
}

}  // namespace zelqa::app

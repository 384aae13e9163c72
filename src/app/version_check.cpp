#include "app/version_check.h"

#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "base/utf8.h"

namespace zelqa::app {

std::vector<std::filesystem::path> webview_cache_folders(const std::filesystem::path& local_data_dir) {
  const auto profile = local_data_dir / "EBWebView" / "Default";
  return {profile / "Cache", profile / "Code Cache", profile / "GPUCache"};
}

bool version_check(const AppPaths& paths, std::string_view version,
                   const std::vector<std::filesystem::path>& cache_folders) {
  const auto version_file = paths.root / kAppVersionFileName;
  std::string stored;
  if (std::ifstream in(version_file, std::ios::binary); in) {
    stored.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) stored.clear();
  }
  if (base::trim_unicode(stored) == version) return false;

  std::error_code ignored;
  for (const auto& folder : cache_folders) std::filesystem::remove_all(folder, ignored);
  std::filesystem::remove(paths.dsh_home / "storages" / kSessionProjectCacheFileName, ignored);
  // Replaced in place: a torn write only means one more clearing next time.
  if (std::ofstream out(version_file, std::ios::binary | std::ios::trunc); out) {
    out.write(version.data(), static_cast<std::streamsize>(version.size()));
  }
  return true;
}

}  // namespace zelqa::app

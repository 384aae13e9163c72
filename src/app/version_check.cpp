#include "app/version_check.h"

#include <string>
#include <system_error>

#include "base/atomic_file.h"
#include "base/read_file.h"
#include "base/utf8.h"

namespace zelqa::app {

std::vector<std::filesystem::path> webview_cache_folders(const std::filesystem::path& local_data_dir) {
  const auto profile = local_data_dir / "EBWebView" / "Default";
  return {profile / "Cache", profile / "Code Cache", profile / "GPUCache"};
}

bool version_check(const AppPaths& paths, std::string_view version,
                   const std::vector<std::filesystem::path>& cache_folders) {
  const auto version_file = paths.root / kAppVersionFileName;
  // Missing, unreadable or not a regular file (a FIFO would block the start):
  // empty.
  const std::string stored = base::read_whole_file(version_file).value_or(std::string());
  if (base::trim_unicode(stored) == version) return false;

  std::error_code ignored;
  for (const auto& folder : cache_folders) std::filesystem::remove_all(folder, ignored);
  std::filesystem::remove(paths.dsh_home / "storages" / kSessionProjectCacheFileName, ignored);
  // Replaced whole, like the other records: a crash leaves the old version or
  // the new one, never a torn text.
  (void)base::write_file_atomically(version_file, version);
  return true;
}

}  // namespace zelqa::app

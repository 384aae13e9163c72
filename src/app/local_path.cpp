#include "app/local_path.h"

#include <cstdint>
#include <iterator>

#include <sys/stat.h>

#include "base/utf8.h"

namespace zelqa::app {
namespace {

}  // namespace

base::Result<void> validate_local_path(std::string_view text) {
  // This platform's absolute paths begin at the root; "C:\\data" or "data" are
  // names relative to the current folder here.
  if (!text.starts_with('/')) return base::fail(std::string(kPathNotAbsoluteText));
  // A NUL would cut the path short at the system call and let another path
  // pass the check.
  if (text.find('\0') != std::string_view::npos)
    return base::fail(std::string(kPathNotAccessibleText));
  struct stat info {};
  if (::stat(std::string(text).c_str(), &info) != 0)
    return base::fail(std::string(kPathNotAccessibleText));
  return base::ok();
}

std::string lossy_utf8(std::string_view bytes) { return base::lossy_utf8_per_byte(bytes); }

std::string path_to_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

bool path_is_within(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  auto in = inner.begin();
  for (auto out = outer.begin(); out != outer.end(); ++out) {
    // "/data/" ends in an empty component that "/data/x" does not have.
    if (out->empty() && std::next(out) == outer.end()) break;
    if (in == inner.end() || *in != *out) return false;
    ++in;
  }
  return true;
}

std::string current_workspace_dir(std::string_view workspace_setting,
                                  const std::filesystem::path& account_workspace) {
  if (!workspace_setting.empty()) return std::string(workspace_setting);
  return path_to_text(account_workspace);
}

}  // namespace zelqa::app

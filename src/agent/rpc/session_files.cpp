#include "agent/rpc/session_files.h"

#include <string>
#include <system_error>

namespace zelqa::agent::rpc {

std::uint32_t clear_session_files(const std::filesystem::path& sessions_dir, std::string_view session_id) {
  namespace fs = std::filesystem;
  std::error_code error;
  fs::directory_iterator entries(sessions_dir, error);
  if (error) return 0;
  std::uint32_t removed = 0;
  const std::string file_name = std::string(session_id) + ".jsonl";
  for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    const fs::path folder = it->path() / session_id;
    std::error_code step;
    // A link is followed to decide what it names, but only the link itself
    // is removed, never what it points to.
    if (fs::is_directory(fs::status(folder, step))) {
      const auto count = fs::remove_all(folder, step);
      if (!step && count != static_cast<std::uintmax_t>(-1)) ++removed;
    }
    const fs::path file = it->path() / file_name;
    step.clear();
    if (fs::is_regular_file(fs::status(file, step))) {
      if (fs::remove(file, step) && !step) ++removed;
    }
  }
  return removed;
}

}  // namespace zelqa::agent::rpc

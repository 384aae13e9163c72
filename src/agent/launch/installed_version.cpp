/*
 * Finds the agent package below a resource folder and reads its version afresh on each call; a
 * missing file, broken JSON or an unsuitable entry all end in "?".
 */
#include "agent/launch/installed_version.h"

#include <fstream>
#include <sstream>

#include "app/runtime_locations.h"
#include "base/json_strict.h"

namespace zelqa::agent::launch {

std::filesystem::path dsh_package_dir(const std::filesystem::path& resource_root) {
  return resource_root / "dsh-v2" / "node_modules" / "@rozodezi-ai" / "dsh";
}

std::string installed_dsh_version(const std::filesystem::path& resource_root) {
  std::ifstream in(dsh_package_dir(resource_root) / "package.json", std::ios::binary);
  if (!in) return "?";
  std::ostringstream text;
  text << in.rdbuf();
  const auto parsed = base::parse_json_strict(text.str());
  if (!parsed || !parsed->is_object()) return "?";
  const auto version = parsed->find("version");
  // Reading a string from another JSON type would throw, so a version written as the number 2 also
  // gives "?".
  if (version == parsed->end() || !version->is_string()) return "?";
  return version->get<std::string>();
}

std::string installed_dsh_version() { return installed_dsh_version(app::resource_root()); }

}  // namespace zelqa::agent::launch

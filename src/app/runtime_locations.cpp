/*
 * Turns component names into paths of runtimes and scripts. The free functions each build a fresh
 * RuntimeLocations for the running program and ask it, so nothing is cached. Most lookups go
 * through component_dir, which picks the resource folder or the development tree, and then append
 * the file wanted. That last file is not checked, so a path may name nothing.
 */
#include "app/runtime_locations.h"

#include <string>
#include <system_error>

#include "app/paths.h"
#include "os/platform_paths.h"

namespace zelqa::app {

RuntimeLocations::RuntimeLocations(std::filesystem::path resource_root,
                                   std::filesystem::path development_tree)
    : resource_root_(std::move(resource_root)), development_tree_(std::move(development_tree)) {}

RuntimeLocations RuntimeLocations::of_this_program() {
  // Stays the working directory when the executable's path is unknown or has no parent.
  std::filesystem::path root(".");
  if (auto executable = os::current_executable_path(); executable && executable->has_parent_path()) {
    root = strip_verbatim_prefix(executable->parent_path());
  }
  return RuntimeLocations(std::move(root), std::filesystem::path(ZELQA_DEVELOPMENT_TREE));
}

std::filesystem::path RuntimeLocations::component_dir(std::string_view name) const {
  auto candidate = resource_root_ / name;
  std::error_code error;
  // The component's own entry decides: a "node" folder without its executable still wins over the
  // development tree.
  if (std::filesystem::exists(std::filesystem::status(candidate, error))) return candidate;
  return development_location(name);
}

std::filesystem::path RuntimeLocations::development_location(std::string_view name) const {
  // In the development tree only "bin" and "node" have a level per platform; the resource folder
  // has none.
  const std::string tag(os::runtime_platform_tag());
  if (name == "bin") return development_tree_ / "resources" / "bin" / tag;
  if (name == "node") return development_tree_ / "resources" / "node" / tag;
  return development_tree_ / "resources" / name;
}

std::filesystem::path RuntimeLocations::node_exe_path() const {
  return component_dir("node") / os::executable_file_name("node");
}

std::filesystem::path RuntimeLocations::dsh_entry_script() const {
  // The name includes node_modules, so a "dsh-v2" folder lacking it falls back to the development
  // tree.
  return component_dir("dsh-v2/node_modules") / "@rozodezi-ai" / "dsh" / "lib" / "bin.js";
}

std::filesystem::path RuntimeLocations::uv_exe_path() const {
  return component_dir("bin") / os::executable_file_name("uv");
}

std::filesystem::path RuntimeLocations::stat_r_dir() const { return resource_root_ / "stat-r"; }

std::filesystem::path resource_root() { return RuntimeLocations::of_this_program().resource_root(); }
std::filesystem::path runtime_component_dir(std::string_view name) {
  return RuntimeLocations::of_this_program().component_dir(name);
}
std::filesystem::path node_exe_path() { return RuntimeLocations::of_this_program().node_exe_path(); }
std::filesystem::path dsh_entry_script() {
  return RuntimeLocations::of_this_program().dsh_entry_script();
}
std::filesystem::path uv_exe_path() { return RuntimeLocations::of_this_program().uv_exe_path(); }
std::filesystem::path stat_r_dir() { return RuntimeLocations::of_this_program().stat_r_dir(); }

// Depends on `folder` alone, not on where this program lies, and does not check that the
// interpreter exists.
std::filesystem::path venv_python_path(const std::filesystem::path& folder) {
  return venv_scripts_dir(folder) / os::executable_file_name("python");
}

std::filesystem::path venv_scripts_dir(const std::filesystem::path& folder) {
  return folder / os::venv_scripts_relative();
}

}  // namespace zelqa::app

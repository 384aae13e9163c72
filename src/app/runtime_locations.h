// Where the runtimes and scripts that the program starts as child processes
// lie: in the resource folder beside the executable, or, for a program run
// from its build tree, in the source tree it was built from.
#pragma once

#include <filesystem>
#include <string_view>

namespace zelqa::app {

class RuntimeLocations {
 public:
  RuntimeLocations(std::filesystem::path resource_root, std::filesystem::path development_tree);
  // The folder of the running executable, and the source tree recorded at
  // build time.
  static RuntimeLocations of_this_program();

  const std::filesystem::path& resource_root() const { return resource_root_; }
  // The component in the resource folder when it exists there; otherwise its
  // place in the development tree, whether it exists or not.
  std::filesystem::path component_dir(std::string_view name) const;
  std::filesystem::path node_exe_path() const;
  // The agent shell's entry script.
  std::filesystem::path dsh_entry_script() const;
  std::filesystem::path uv_exe_path() const;
  // The statistics plotting runtime; never taken from the development tree.
  std::filesystem::path stat_r_dir() const;

 private:
  std::filesystem::path development_location(std::string_view name) const;

  std::filesystem::path resource_root_;
  std::filesystem::path development_tree_;
};

// The same, for this program.
std::filesystem::path resource_root();
std::filesystem::path runtime_component_dir(std::string_view name);
std::filesystem::path node_exe_path();
std::filesystem::path dsh_entry_script();
std::filesystem::path uv_exe_path();
std::filesystem::path stat_r_dir();

// The Python of the virtual environment in `folder`, and its programs' folder.
std::filesystem::path venv_python_path(const std::filesystem::path& folder);
std::filesystem::path venv_scripts_dir(const std::filesystem::path& folder);

}  // namespace zelqa::app

#pragma once

#include <filesystem>
#include <string>

namespace zelqa::agent::launch {

// The agent shell package's folder under a resource folder.
std::filesystem::path dsh_package_dir(const std::filesystem::path& resource_root);

// The version of the installed agent shell package ("version" of its
// package.json), or "?" when it cannot be read. Never fails.
std::string installed_dsh_version(const std::filesystem::path& resource_root);
std::string installed_dsh_version();

}  // namespace zelqa::agent::launch

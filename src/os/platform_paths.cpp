/*
 * Answers platform questions with fixed Linux values, except the executable's path, which is read
 * from the kernel on each call.
 */
#include "os/platform_paths.h"

#include <system_error>

namespace zelqa::os {

std::string executable_file_name(std::string_view stem) { return std::string(stem); }

std::filesystem::path venv_scripts_relative() { return std::filesystem::path(".venv") / "bin"; }

std::string_view runtime_platform_tag() { return "linux-x64"; }

// The error_code overload hands a failed link read back as an errno value instead of throwing, so
// it can become a failed Result.
base::Result<std::filesystem::path> current_executable_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return base::fail(base::os_error_text(error.value()));
  return path;
}

std::vector<std::pair<std::string, std::string>> system_base_environment() {
  return {{"PATH", "/usr/bin:/bin"}};
}

std::string_view english_utf8_locale() { return "C.UTF-8"; }

std::vector<std::string_view> private_folder_variables() { return {"TMPDIR", "HOME"}; }

}  // namespace zelqa::os

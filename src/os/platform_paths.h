// This platform's names for what Windows names otherwise: the
// executable file suffix (".exe" there, none here), the layout of a Python
// virtual environment ("Scripts" there, "bin" here), the folder tag of the
// bundled runtimes, and where the running executable lies.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zelqa::os {

// The file name of the program `stem` ("node" stays "node" here).
std::string executable_file_name(std::string_view stem);

// The folder of a virtual environment's programs, relative to the project
// folder: ".venv/bin".
std::filesystem::path venv_scripts_relative();

// The folder tag of the runtimes built for this platform: "linux-x64".
std::string_view runtime_platform_tag();

// The absolute path of the running executable.
base::Result<std::filesystem::path> current_executable_path();

}  // namespace zelqa::os

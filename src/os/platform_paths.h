// This platform's names for what Windows names otherwise: the
// executable file suffix (".exe" there, none here), the layout of a Python
// virtual environment ("Scripts" there, "bin" here), the folder tag of the
// bundled runtimes, where the running executable lies, and what a child
// started with a cleared environment must still be given.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// What a child started with a cleared environment needs to find the system's
// own programs: there SystemRoot, WINDIR, PATH of its System32 folder and
// PROCESSOR_ARCHITECTURE; here PATH of the system's program folders.
std::vector<std::pair<std::string, std::string>> system_base_environment();

// The locale name of English with UTF-8 text ("English_United States.utf8"
// there); here the one every system has.
std::string_view english_utf8_locale();

// The variables that name a program's temporary and profile folders (TMP,
// TEMP, USERPROFILE, LOCALAPPDATA and APPDATA there).
std::vector<std::string_view> private_folder_variables();

}  // namespace zelqa::os

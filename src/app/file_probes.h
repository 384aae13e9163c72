// Small look-ups and writes on the disk that several subsystems share:
// finding the first of several candidate files, a document environment's
// Python, the state of a reference-data pack, and the raster option row of a
// statistics plot.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace zelqa::app {

// The first `folder`/`name` that exists (links followed), in the names' order.
std::optional<std::filesystem::path> first_existing_path(const std::filesystem::path& folder,
                                                         const std::vector<std::string>& names);

// The Python of the first entry of `folder` (in listing order) whose name
// begins with "venv-" and that holds this platform's venv Python
// ("Scripts/python.exe" on Windows, "bin/python" here).
std::optional<std::filesystem::path> find_venv_python(const std::filesystem::path& folder);

// One reference-data pack as the catalogue describes it.
struct RefdataPackInfo {
  std::string id;
  std::string name;
  std::string desc;
  std::string group;
  float size_mb = 0;
  std::filesystem::path relative;  // the pack's place below the reference-data folder
};

// The pack's answer entry {id, name, desc, group, sizeMb, installed, path} in
// that order: path = `refdata_dir` joined with the pack's place, installed =
// whether it exists.
nlohmann::ordered_json refdata_entry_status(const std::filesystem::path& refdata_dir,
                                            const RefdataPackInfo& pack);

// Appends the row "exportRaster"<tab>"TRUE" and a line feed (22 bytes) to the
// plot options file, creating it when missing. Fails with the system's text
// when the file cannot be opened or written.
base::Result<void> export_raster_option(const std::filesystem::path& options_file);

}  // namespace zelqa::app

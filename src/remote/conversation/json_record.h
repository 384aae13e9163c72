// A JSON record replaced whole: written to a temporary sibling, then renamed
// over the record, so a reader sees the old record or the new one.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/result.h"

namespace zelqa::remote::conversation {

// Writes `value` as compact JSON through "<name without extension>.<uuid>.tmp"
// (run.json through run.<uuid>.tmp) in the record's folder, which must exist.
base::Result<void> write_json_atomic(const std::filesystem::path& path,
                                     const nlohmann::json& value);

// Creates the file `path` with `content` only when no file has that name:
// the content is written whole and flushed to a hidden temporary sibling,
// which is then linked to the name. Only one link of a name succeeds, so of
// two creators (also in two processes) exactly one wins, and no reader ever
// sees half a file. False when the name is already taken.
base::Result<bool> create_file_once(const std::filesystem::path& path, std::string_view content);

}  // namespace zelqa::remote::conversation

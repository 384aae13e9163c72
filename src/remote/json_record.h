// A JSON record replaced whole: written to a temporary sibling, then renamed
// over the record, so a reader sees the old record or the new one.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/result.h"

namespace zelqa::remote {

// Writes `value` as compact JSON through "<name without extension>.<uuid>.tmp"
// (run.json through run.<uuid>.tmp) in the record's folder, which must exist.
base::Result<void> write_json_atomic(const std::filesystem::path& path,
                                     const nlohmann::json& value);

}  // namespace zelqa::remote

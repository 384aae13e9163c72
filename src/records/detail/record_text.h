// The text of a record written by the program: compact or indented JSON that
// refuses (never replaces) bytes that are not UTF-8, so that a record is never
// stored altered. The error never quotes the record: it may hold a secret.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace zelqa::records::detail {

// `indent` as nlohmann's dump: -1 compact, n spaces a level otherwise.
base::Result<std::string> record_text(const nlohmann::ordered_json& value, int indent = -1);

}  // namespace zelqa::records::detail

// Path texts as the agent and the front end exchange them: any mix of "/" and
// "\" separators, handled as text without touching the disk.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zelqa::app {

// Drops every trailing "/" and "\", then turns each remaining "\" into "/".
// Nothing else changes: repeated separators and blanks inside stay.
std::string to_forward_slashes(std::string_view text);

// The last non-empty piece between "/" and "\" separators; the whole text
// when it has no such piece (empty, or separators only).
std::string path_basename(std::string_view text);

// True when the file name's extension is exactly "pending" (case counts).
// The extension follows the name's last "."; a name whose only "." is its
// first character (".pending") has none.
bool is_pending_file(const std::filesystem::path& path);

}  // namespace zelqa::app

// "ui.log": the front end's own log lines, kept in the account's logs folder.
#pragma once

#include <filesystem>
#include <string_view>

namespace zelqa::app {

inline constexpr const char* kClientLogFileName = "ui.log";

// Appends `line` as received and one line feed to "ui.log" in `logs_dir`,
// creating the file when missing. Nothing is escaped: a line that holds line
// feeds spans several lines. Never fails; a failed open or write is dropped.
void client_log(const std::filesystem::path& logs_dir, std::string_view line);

}  // namespace zelqa::app

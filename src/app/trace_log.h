// "trace.log": one diagnostic line per event in the account's logs folder.
#pragma once

#include <filesystem>
#include <string_view>

namespace zelqa::app {

inline constexpr const char* kTraceLogFileName = "trace.log";

// Appends `line` and a line feed to "trace.log" in `logs_dir`, creating the
// file when missing. Never fails: a missing folder or a failed write leaves
// nothing behind. Safe from any thread; each call opens, appends and closes.
void trace_log(const std::filesystem::path& logs_dir, std::string_view line);

}  // namespace zelqa::app

// The check that every operation taking a file or folder path from the user
// runs first, and the folder the agent works in.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zelqa::app {

inline constexpr std::string_view kPathNotAbsoluteText = "请选择完整的本机文件或文件夹路径";
inline constexpr std::string_view kPathNotAccessibleText = "所选路径不存在或无法访问";

// Succeeds when `text` is an absolute path on this system (it begins with "/")
// naming something whose attributes can be read, links followed; files and
// folders alike. It neither trims, nor normalises, nor confines the path: the
// caller goes on with the text as given. The system's own error never reaches
// the caller.
base::Result<void> validate_local_path(std::string_view text);

// A path as text for the page and the record: UTF-8, with every byte sequence
// that is not UTF-8 replaced by U+FFFD.
std::string path_to_text(const std::filesystem::path& path);
// The same replacement for any bytes (file names, command output).
std::string lossy_utf8(std::string_view bytes);

// True when `inner` is `outer` or lies below it, compared component by
// component (so "/data2" is not within "/data"). Both should be canonical.
bool path_is_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// The folder the agent reads and writes: the `workspace` setting when it is
// not empty (untrimmed), else the account's own workspace folder. The caller
// copies the setting under the settings lock and passes the copy.
std::string current_workspace_dir(std::string_view workspace_setting,
                                  const std::filesystem::path& account_workspace);

}  // namespace zelqa::app

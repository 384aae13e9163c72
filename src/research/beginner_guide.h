// The beginner guide's PDF, which the executable carries as it was made at
// build time, and `save_beginner_guide`, which writes it where the user
// chooses.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "command/command_table.h"
#include "shell/shell_types.h"

namespace zelqa::research {

inline constexpr std::string_view kGuideExtensionText = "请选择 .pdf 文件名";
inline constexpr std::string_view kGuideLocationText = "保存位置无效";
inline constexpr std::string_view kGuideWriteText = "新手指南保存失败，请检查文件夹权限后重试";
inline constexpr std::string_view kGuideFileName = "Zelqa 1.0.0 图文新手指南.pdf";

// The guide's bytes.
std::string_view beginner_guide_pdf();

// The save dialog: the proposed name and one filter "PDF" for "pdf".
shell::FileDialogOptions beginner_guide_dialog();

// Writes the guide to `path` (a ".pdf" name, in any letter case, in an
// existing folder given by an absolute path), replacing a file of that name;
// answers the path as text. Nothing is written unless every check passed.
base::Result<std::string> save_beginner_guide_run(const std::filesystem::path& path);

// The chosen location, none when the user cancelled, or the dialog's error.
using ChooseSavePath =
    std::function<base::Result<std::optional<std::filesystem::path>>(shell::FileDialogOptions)>;

void register_beginner_guide_command(command::CommandTable& table, ChooseSavePath choose);

}  // namespace zelqa::research

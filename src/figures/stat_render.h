// One statistics plot drawn by R ("stat_render", "stat_raster"): a fresh,
// owner-only work folder receives the table, the options and the R programs;
// the stat-r folder's Rscript runs there with a cleared environment and a
// time limit; its outputs are read back with size limits, the SVG through the
// figure rules; the folder is removed whatever happened. Also the small
// helpers the statistics task folders share with the renderer.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/sha256.h"
#include "os/process.h"

namespace zelqa::figures {

inline constexpr std::string_view kStatRuntimeMissingText =
    "内置统计绘图组件缺失，请使用完整安装包修复。";
inline constexpr std::string_view kStatTimeoutText =
    "绘图超过两分钟，已停止。请减小数据量或图形尺寸。";
inline constexpr std::string_view kStatRDefaultErrorText =
    "R 出图失败，请检查数据选择及 PNG、Cairo PDF 图形设备。";

struct StatRenderSettings {
  // Where the work folders are made; the system's temporary folder when empty.
  std::filesystem::path temp_root;
  // R is killed, with everything it started, once this has passed.
  std::chrono::milliseconds time_limit{120'000};
  // How often the render looks whether R has ended.
  std::chrono::milliseconds poll_interval{30};
};

// Draws one plot. Without `export_raster` the answer is the preview PNG, PDF
// and SVG with the row counts, notes, engine and report; with it, only the
// PNG at the chosen resolution ({"png": base64}).
base::Result<nlohmann::json> stat_render(const nlohmann::json& request,
                                         const std::filesystem::path& stat_r_dir,
                                         bool export_raster,
                                         const StatRenderSettings& settings = {});

// The prepared, not yet started R command: the stat-r folder's Rscript, its
// cleared environment with only the variables R needs, and `work_dir` as the
// folder for its temporary and profile files. The caller adds the arguments,
// the working folder and the standard streams.
base::Result<os::SpawnOptions> stat_r_command(const std::filesystem::path& stat_r_dir,
                                              const std::filesystem::path& work_dir);

// The bytes of a file of at most `limit` bytes ("绘图文件无法读取",
// "绘图文件过大，请减小尺寸或数据量", "绘图文件过大").
base::Result<std::string> read_file_limited(const std::filesystem::path& path, std::size_t limit);

// The user's message for what R wrote on standard error: the first error code
// of the table found in it, else the general failure text.
std::string_view stat_r_error_text(std::string_view error_text);

// The row "exportRaster" / "TRUE" appended to the options file at `path`.
base::Result<void> export_raster_option(const std::filesystem::path& path);

// Helpers of the statistics task folders.
using base::sha256_hex;
// A column option of a stored task: a column number no greater than the
// number of entries of the task table's `columns`.
base::Result<unsigned> task_column_ref(const nlohmann::json& task_columns,
                                       const nlohmann::json& value);
// The stored 0-based column of the task document's member `key` ("x" or "y"),
// as the 1-based number a render request takes.
base::Result<unsigned> task_axis_column(const nlohmann::json& task, std::string_view key);

}  // namespace zelqa::figures

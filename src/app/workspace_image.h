// One picture of a project folder as a data: URL, for the results view.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace zelqa::app {

inline constexpr std::string_view kImageOutsideFolderText = "路径越界";
inline constexpr std::string_view kImageTooLargeText = "图片太大";
inline constexpr std::string_view kImageTypeText = "不支持的图片类型";
inline constexpr std::uint64_t kLargestImageBytes = 3'000'000;  // inclusive

// "image/jpeg", "image/png" or "image/svg+xml" from the file name's extension
// (any letter case); none for other types and for names without one.
std::optional<std::string_view> image_mime_type(std::string_view file_name);

// The picture `rel` (relative to `folder`, or absolute) as "data:<type>;base64,…".
// `folder` has passed validate_local_path. The resolved picture, links
// followed, must lie within the resolved folder; it is read once, never more
// than the size limit.
base::Result<std::string> workspace_image_data_url(const std::filesystem::path& folder,
                                                   std::string_view rel);

// The body of `read_workspace_image`: `path` may be absent or null (nullopt),
// then the current workspace folder is used. Answers the URL as a JSON string.
base::Result<nlohmann::json> read_workspace_image(std::string_view rel,
                                                  const std::optional<std::string>& path,
                                                  std::string_view workspace_dir);

}  // namespace zelqa::app

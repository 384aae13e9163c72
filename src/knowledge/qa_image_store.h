// The store of answer images on this computer: under the account home,
// "knowledge-images/<hub key>/<session id>/", one file per image named by the
// SHA-256 of its key, and the marker "deleted" once the session is gone. The
// folders and files are the whole state: no index, no manifest.
//
// An image file is the line "Zelqa-QA-image-v1\n", the line "<MIME type>
// <SHA-256 hex of the body>\n" and the image bytes. A file that fails any
// check (size, version, type, signature, digest) reads as not kept, and a
// link anywhere on the way refuses the store. Writers (and the deletion
// mark) are serialised by one lock for the whole process; readers take none
// and see a whole old file, a whole new one, or none.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zelqa::knowledge {

inline constexpr std::string_view kImageStorageText = "IMAGE_STORAGE: 图片未能保留到会话，请重试保存";
inline constexpr std::string_view kImageSessionDeletedText = "IMAGE_SESSION_DELETED: 此问答已删除";
inline constexpr std::string_view kImageSessionIdText = "会话标识无效";
inline constexpr std::string_view kImageSizeText = "图片为空或超过大小限制";
inline constexpr std::string_view kImageTypeText = "返回内容不是支持的图片";

inline constexpr std::size_t kQaImageMaxBytes = 12'582'912;
// A kept file: version line, header line and body stay below this; a reader
// reads one byte more to tell a file that is too long.
inline constexpr std::size_t kQaImageFileMaxBytes = kQaImageMaxBytes + 256;
inline constexpr std::string_view kQaImageVersionLine = "Zelqa-QA-image-v1\n";

// An image with its type: "image/png", "image/jpeg", "image/gif" or "image/webp".
struct QaImage {
  std::string bytes;
  std::string mime;
  friend bool operator==(const QaImage&, const QaImage&) = default;
};

// The session id of the store in lower-case hyphenated form, from any of the
// four text forms of a UUID; else "会话标识无效".
base::Result<std::string> qa_store_session_id(std::string_view text);

// Passes when the bytes are 1 to 12 MiB and begin with the signature of
// `mime`, one of the four image types.
base::Result<void> qa_check_image_bytes(std::string_view bytes, std::string_view mime);

// The session's folder: made level by level when `create`, else nothing when
// a level is missing (and nothing is made). The session id and the hub
// address are checked first; their texts pass on unchanged.
base::Result<std::optional<std::filesystem::path>> qa_image_store(const std::filesystem::path& account_home,
                                                                  std::string_view hub_address,
                                                                  std::string_view session_id, bool create);

std::filesystem::path qa_image_file_path(const std::filesystem::path& session_folder, std::string_view image_key);

// Passes when the path can be examined without following links and is no link.
base::Result<void> qa_refuse_link(const std::filesystem::path& path);

// Passes unless the session carries the deletion marker.
base::Result<void> qa_session_deleted_check(const std::filesystem::path& session_folder);

// The file's content as an image, or nothing when it is not a sound one.
std::optional<QaImage> qa_read_image_file(std::string_view content);

// The kept image of `image_key`, or nothing: every failure reads as not kept.
std::optional<QaImage> qa_read_kept_image(const std::filesystem::path& session_folder, std::string_view image_key);

// Whether the sign-in is still the one an operation began with (the
// same-login check of question answering).
using QaLoginCheck = std::function<base::Result<void>()>;

// Keeps `image` under `image_key` in the store that `store` (a lookup with
// create) names. The file gets its final name only whole, and only while
// the session is not deleted and `same_login` passes.
base::Result<void> qa_write_image_file(const base::Result<std::optional<std::filesystem::path>>& store,
                                       std::string_view image_key, const QaImage& image,
                                       const QaLoginCheck& same_login);

// Marks the session deleted and removes its images and left-over temporary
// files; other entries stay.
base::Result<void> qa_mark_session_deleted(const std::filesystem::path& account_home, std::string_view hub_address,
                                           std::string_view session_id);

}  // namespace zelqa::knowledge

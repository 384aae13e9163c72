// The images of question-answering answers: the two `cloud_qa` actions that
// show and save them. "image" answers an image as a data URL, from the
// session's store on this computer when it keeps the image, else downloaded
// from the hub (qa_image_fetch.h) and kept for the session; "save_image"
// decodes a shown data URL and writes it to the file the user picks.
//
// The store (one folder per hub and session under "knowledge-images" of the
// account home) holds nothing but its image files and a session's deletion
// marker; a file that fails its check reads as not kept.
#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "shell/shell_types.h"

namespace zelqa::account {
class AccountContext;
}
namespace zelqa::shell {
class WindowShell;
}

namespace zelqa::knowledge {

inline constexpr std::string_view kImageStorageText = "IMAGE_STORAGE: 图片未能保留到会话，请重试保存";
inline constexpr std::string_view kImageSessionDeletedText = "IMAGE_SESSION_DELETED: 此问答已删除";
inline constexpr std::string_view kSessionIdInvalidText = "会话标识无效";
inline constexpr std::size_t kMaxImageBytes = 12'582'912;

// The time limits of an image download and the pauses before its retries.
struct QaImageSettings {
  std::chrono::milliseconds connect_timeout{12000};
  std::chrono::milliseconds total_timeout{60000};
  // After attempt 0 and after attempt 1.
  std::chrono::milliseconds first_pause{500};
  std::chrono::milliseconds second_pause{1000};
};

// ---- the "image" action ----

// The whole "image" action of `cloud_qa` on the blocking pool: the request
// path from the body's `url`, the access check for question answering, then
// the kept image or a download. Answers {"persisted", "src"} or one error text.
base::Result<nlohmann::json> qa_image_action(account::AccountContext& context,
                                             const std::filesystem::path& account_home, const nlohmann::json& body,
                                             const QaImageSettings& settings = {});

// ---- the "save_image" action ----

// A data URL decoded: the image bytes and the file extension of its type
// ("png", "gif", "jpg", "webp").
struct QaDecodedImage {
  std::string bytes;
  std::string extension;
};

// Decodes "data:image/<type>;base64,<canonical Base64>" strictly.
base::Result<QaDecodedImage> qa_decode_image_data(std::string_view text);

// What "save_image" needs before its dialog opens: the decoded body `data`
// ("图片格式无效" when it is missing or no text) and the dialog's options
// (proposed name and filter, in English when the body's `lang` is "en", or,
// when `lang` is absent or null, when `settings_language` is "en").
struct QaSaveImageRequest {
  QaDecodedImage image;
  shell::FileDialogOptions dialog;
};
base::Result<QaSaveImageRequest> qa_save_image_request(const nlohmann::json& body,
                                                       std::string_view settings_language);

// Opens the save dialog on the window thread; the future holds the chosen
// path, or nothing when the user cancelled or the dialog went away.
std::future<std::optional<std::filesystem::path>> qa_show_save_dialog(shell::WindowShell& shell,
                                                                     shell::FileDialogOptions options);

// On the blocking pool: waits for the dialog's answer and writes the bytes to
// the chosen file whole. {"saved": false} without a choice, {"saved": true}
// once written, "图片保存失败，请检查保存位置" when the write failed.
base::Result<nlohmann::json> qa_save_image(std::future<std::optional<std::filesystem::path>> chosen,
                                           std::string_view bytes);

// ---- the store, for the session deletion ----

// Marks a deleted session's store: the marker "deleted" is made and every
// image and left-over temporary file of the session removed. Later reads
// and writes of the session answer IMAGE_SESSION_DELETED.
base::Result<void> qa_mark_session_deleted(const std::filesystem::path& account_home, std::string_view hub_address,
                                           std::string_view session_id);

}  // namespace zelqa::knowledge

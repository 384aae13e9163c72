// The images of question-answering answers: the two `cloud_qa` actions that
// show and save them. "image" answers an image as a data URL, from the
// session's store on this computer when it keeps the image (qa_image_store.h),
// else downloaded from the hub (qa_image_fetch.h) and kept for the session;
// "save_image" decodes a shown data URL and writes it to the file the user
// picks. The deletion mark of a session's images is `qa_mark_session_deleted`
// (qa_image_store.h).
#pragma once

#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "knowledge/qa_client.h"
#include "knowledge/qa_image_fetch.h"
#include "knowledge/qa_image_store.h"
#include "shell/shell_types.h"

namespace zelqa::shell {
class WindowShell;
}

namespace zelqa::knowledge {

inline constexpr std::string_view kImageTooLargeText = "图片超过大小限制";
inline constexpr std::string_view kImageFormatInvalidText = "图片格式无效";
inline constexpr std::string_view kImageFormatUnsupportedText = "图片格式不支持";
inline constexpr std::string_view kImageSaveFailedText = "图片保存失败，请检查保存位置";
// A data URL longer than this is refused before it is looked at.
inline constexpr std::size_t kImageDataUrlLimit = 17'000'000;

// ---- the "image" action ----

// The "image" action of `cloud_qa` once the question-answering client has
// built the request path from the body's `url`, authorized the account and
// taken its references (`QaClientServices::image`). Answers {"persisted",
// "src"} or one error text.
base::Result<nlohmann::json> qa_image_branch(const std::filesystem::path& account_home, const QaAccount& account,
                                             const QaImageCall& call, const QaImageSettings& settings = {});

// The image of `image_key` as a data URL: the session's kept one unless
// `refresh`, else a download, kept for the session when there is one.
// `persisted` tells whether the session's store holds it after the call.
struct QaPersistedImage {
  std::string data_url;
  bool persisted = false;
};
base::Result<QaPersistedImage> qa_persist_images(const std::filesystem::path& account_home,
                                                 std::string_view hub_address,
                                                 const std::optional<std::string>& session_id,
                                                 std::string_view image_key, bool refresh,
                                                 const QaImageDownload& download,
                                                 DownloadSlots& slots = DownloadSlots::process_slots());

// "data:<type>;base64,<bytes>".
std::string qa_image_data_url(const QaImage& image);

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

}  // namespace zelqa::knowledge

/*
 * Serves the images of answers and saves them to disk. To show one, the request body is checked
 * and a login check is bound to the account as it stood at the start; then the session's store is
 * tried, and a download fills the gap. The login is checked again after each slow step, so an
 * image that arrives after a change of account is not handed out. Saving runs in two halves joined
 * by a future: the body is decoded and the dialog prepared first, then the bytes wait for the
 * chosen path.
 */
#include "knowledge/qa_images.h"

#include <array>
#include <utility>

#include "app/main_window.h"
#include "base/atomic_file.h"
#include "base/base64.h"
#include "shell/window_shell.h"

namespace zelqa::knowledge {
namespace {

using nlohmann::json;

struct DataUrlType {
  // Everything before the comma, compared whole and case-sensitively: "data:image/PNG;base64" or
  // an added charset parameter matches no entry.
  std::string_view head;
  // Without the dot, since the dialog filter takes it bare and the proposed file name adds its
  // own.
  std::string_view extension;
};
constexpr std::array<DataUrlType, 4> kDataUrlTypes = {{
    {"data:image/png;base64", "png"},
    {"data:image/gif;base64", "gif"},
    {"data:image/jpeg;base64", "jpg"},
    {"data:image/webp;base64", "webp"},
}};

// The body's `sessionId`: none when absent or null; a value that is no text
// counts as "" and fails.
base::Result<std::optional<std::string>> body_session_id(const json& body) {
  if (!body.is_object()) return std::optional<std::string>();
  const auto member = body.find("sessionId");
  if (member == body.end() || member->is_null()) return std::optional<std::string>();
  const std::string text = member->is_string() ? member->get<std::string>() : std::string();
  TRY_ASSIGN(std::string session, qa_store_session_id(text));
  return std::optional<std::string>(std::move(session));
}

// Only a JSON true asks for a refresh; 1, "true" or null leaves the kept image in use.
bool body_refresh(const json& body) {
  if (!body.is_object()) return false;
  const auto member = body.find("refresh");
  return member != body.end() && member->is_boolean() && member->get<bool>();
}

}  // namespace

std::string qa_image_data_url(const QaImage& image) {
  return "data:" + image.mime + ";base64," + base::base64_encode(image.bytes);
}

base::Result<QaPersistedImage> qa_persist_images(const std::filesystem::path& account_home,
                                                 std::string_view hub_address,
                                                 const std::optional<std::string>& session_id,
                                                 std::string_view image_key, bool refresh,
                                                 const QaImageDownload& download, DownloadSlots& slots) {
  std::optional<std::string> session;
  if (session_id) {
    TRY_ASSIGN(std::string checked, qa_store_session_id(*session_id));
    session = std::move(checked);
  }
  // The first check comes before the store is read, so that a kept image is not shown once the
  // login has changed.
  TRY(download.same_login());
  if (session) {
    // This lookup makes no folders. A store that fails or does not exist yet is passed over, and
    // the image is downloaded.
    const auto store = qa_image_store(account_home, hub_address, *session, false);
    if (store && store->has_value()) {
      const std::filesystem::path& folder = **store;
      // Runs for a refresh too, so a deleted session ends here instead of costing a download.
      TRY(qa_session_deleted_check(folder));
      if (!refresh) {
        if (auto kept = qa_read_kept_image(folder, image_key)) {
          // Reading takes no lock, so the login or the deletion mark may have changed meanwhile;
          // both are checked again before the image leaves.
          TRY(download.same_login());
          TRY(qa_session_deleted_check(folder));
          return QaPersistedImage{qa_image_data_url(*kept), true};
        }
      }
    }
  }

  TRY_ASSIGN(QaImage image, qa_fetch_image(download, slots));
  // The downloaded bytes must match their stated type before they are either stored or encoded for
  // the page.
  TRY(qa_check_image_bytes(image.bytes, image.mime));
  TRY(download.same_login());
  bool persisted = false;
  if (session) {
    const auto store = qa_image_store(account_home, hub_address, *session, true);
    // The store's result goes in unopened, so a failed lookup and a failed write come back as one
    // error. A deleted session is told from other failures by its message text alone, so the
    // writer has to pass that text on unchanged.
    const auto written = qa_write_image_file(store, image_key, image, download.same_login);
    // A store that failed costs only the keeping; the image is still shown.
    if (!written && written.error().message == kImageSessionDeletedText) return base::fail(written.error().message);
    persisted = written.has_value();
  }
  TRY(download.same_login());
  return QaPersistedImage{qa_image_data_url(image), persisted};
}

base::Result<json> qa_image_branch(const std::filesystem::path& account_home, const QaAccount& account,
                                   const QaImageCall& call, const QaImageSettings& settings) {
  TRY_ASSIGN(const std::optional<std::string> session, body_session_id(call.body));
  // Copied into the lambda below, so every check compares with the account as it was when the call
  // was authorized. `account` is held by reference, which suffices because the download does not
  // outlive this function.
  const account::HubAccountRefs before = call.refs;
  QaImageDownload download{
      .hub = call.credentials.hub,
      .token = call.credentials.token,
      .path = call.request.path,
      .same_login = [&account, before] { return qa_same_login(account, before); },
      .settings = settings,
  };
  // The request path doubles as the image key, so the same path finds the same kept file.
  TRY_ASSIGN(const QaPersistedImage image, qa_persist_images(account_home, call.credentials.hub, session,
                                                             call.request.path, body_refresh(call.body), download));
  return json{{"persisted", image.persisted}, {"src", image.data_url}};
}

base::Result<QaDecodedImage> qa_decode_image_data(std::string_view text) {
  // The largest image fits: 12,582,912 bytes become 16,777,216 Base64 characters, plus at most 23
  // for the head and comma.
  if (text.size() > kImageDataUrlLimit) return base::fail(std::string(kImageTooLargeText));
  const std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) return base::fail(std::string(kImageFormatInvalidText));
  const std::string_view head = text.substr(0, comma);
  const DataUrlType* type = nullptr;
  for (const DataUrlType& known : kDataUrlTypes) {
    if (head == known.head) type = &known;
  }
  if (type == nullptr) return base::fail(std::string(kImageFormatUnsupportedText));
  auto bytes = base::base64_decode(text.substr(comma + 1));
  if (!bytes) return base::fail(std::string(kImageFormatInvalidText));
  // The text limit alone is not enough: 17,000,000 characters can carry about 12.75 million bytes,
  // more than an image may have. A URL that ends at its comma is refused here as empty.
  if (bytes->empty() || bytes->size() > kQaImageMaxBytes) return base::fail(std::string(kImageSizeText));
  return QaDecodedImage{std::move(*bytes), std::string(type->extension)};
}

base::Result<QaSaveImageRequest> qa_save_image_request(const json& body, std::string_view settings_language) {
  const auto data = body.is_object() ? body.find("data") : body.end();
  if (!body.is_object() || data == body.end() || !data->is_string()) {
    return base::fail(std::string(kImageFormatInvalidText));
  }
  TRY_ASSIGN(QaDecodedImage image, qa_decode_image_data(data->get_ref<const std::string&>()));
  const auto lang = body.find("lang");
  // A `lang` that is present but no text counts as not English; it does not fall back to the
  // settings.
  const bool english = (lang == body.end() || lang->is_null()) ? settings_language == "en"
                                                               : (lang->is_string() && lang->get<std::string>() == "en");
  shell::FileDialogOptions dialog;
  dialog.kind = shell::FileDialogKind::SaveFile;
  dialog.default_name = std::string(english ? "Literature-image" : "文献图片") + "." + image.extension;
  dialog.filters.push_back({english ? "Images" : "图片", {image.extension}});
  dialog.parent_window = app::kMainWindowLabel;
  // The image is moved only now, because the name and the filter above still read its extension.
  return QaSaveImageRequest{std::move(image), std::move(dialog)};
}

std::future<std::optional<std::filesystem::path>> qa_show_save_dialog(shell::WindowShell& shell,
                                                                     shell::FileDialogOptions options) {
  std::promise<std::optional<std::filesystem::path>> chosen;
  // Taken before the promise moves into the callback; afterwards `chosen` has no shared state to
  // give a future from.
  auto answer = chosen.get_future();
  // The callback owns the promise. If it is destroyed uncalled, the promise breaks and `get`
  // throws the future_error that qa_save_image reads as a cancel.
  shell.show_file_dialog(std::move(options), [chosen = std::move(chosen)](
                                                 std::optional<std::vector<std::filesystem::path>> paths) mutable {
    if (paths && !paths->empty()) {
      chosen.set_value(std::move(paths->front()));
    } else {
      chosen.set_value(std::nullopt);
    }
  });
  return answer;
}

base::Result<json> qa_save_image(std::future<std::optional<std::filesystem::path>> chosen, std::string_view bytes) {
  std::optional<std::filesystem::path> path;
  // A dialog that went away unanswered counts as cancelled.
  try {
    path = chosen.get();
  } catch (const std::future_error&) {
    path.reset();
  }
  if (!path) return json{{"saved", false}};
  if (!base::write_file_atomically(*path, bytes)) return base::fail(std::string(kImageSaveFailedText));
  return json{{"saved", true}};
}

}  // namespace zelqa::knowledge

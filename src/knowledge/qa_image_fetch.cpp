/*
 * Fetches one answer image over HTTP while holding one of a limited number of slots.
 * qa_fetch_image takes the slot and repeats attempt until it settles on an image or an error text.
 * Each attempt checks the login, sends the request, and then tests status, type and bytes in that
 * order before an image is handed back.
 */
#include "knowledge/qa_image_fetch.h"

#include <algorithm>
#include <array>
#include <optional>
#include <thread>

#include "account/hub_address.h"
#include "base/ascii.h"
#include "net/http_client.h"

namespace zelqa::knowledge {
namespace {

constexpr std::array<std::string_view, 4> kImageTypes = {"image/png", "image/jpeg", "image/gif", "image/webp"};
constexpr int kAttempts = 3;

bool retried_status(int status) {
  return status == 404 || status == 408 || status == 429 || (status >= 500 && status <= 599);
}

// Reached for a status that is retried, such as 404, only on the last attempt; before that the
// retry rule comes first.
std::string_view refusal_text(int status) {
  switch (status) {
    case 401:
      return kImageUnauthorizedText;
    case 403:
      return kImageDeniedText;
    case 404:
      return kImageMissingText;
    default:
      return kImageUnavailableText;
  }
}

// The outcome of one attempt: an image, a final error, or a reason to try again.
struct Attempt {
  // Empty means "try again". An attempt made with `last` set fills it on every path, so the loop
  // ends with an outcome.
  std::optional<base::Result<QaImage>> done;
};

Attempt attempt(const QaImageDownload& download, bool last) {
  // Asked before the request goes out, so the token is not sent for a login that has already
  // changed.
  if (auto same = download.same_login(); !same) return {base::fail(same.error().message)};
  auto hub = account::validate_service_address(download.hub);
  if (!hub) return {base::fail(hub.error().message)};

  net::HttpRequest request;
  request.method = "GET";
  request.url = *hub + download.path;
  request.headers.emplace_back("Authorization", "Bearer " + download.token);
  request.connect_timeout = download.settings.connect_timeout;
  request.total_timeout = download.settings.total_timeout;
  request.use_proxy = false;
  request.follow_redirects = false;
  request.max_response_bytes = kQaImageMaxBytes;
  request.skip_error_body = true;
  const net::HttpResult response = net::http_send(request);
  if (!response) {
    // Tested before the broken-body case, so an oversized image gets the size text. Neither case
    // is tried again.
    if (response.error().kind == net::HttpErrorKind::too_large) return {base::fail(std::string(kImageSizeText))};
    // Broken off in the body: the answer was there, its reading failed.
    if (response.error().head_received) return {base::fail(std::string(kImageReadBrokenText))};
    if (!last) return {};
    return {base::fail(std::string(kImageNoAnswerText))};
  }
  const int status = response->status;
  if (retried_status(status) && !last) return {};
  if (status < 200 || status > 299) return {base::fail(std::string(refusal_text(status)))};

  // A missing or unreadable Content-Type becomes "", which is not in the list and is refused as a
  // wrong type.
  const std::string mime = qa_image_content_type(response->header("Content-Type").value_or(""));
  if (std::find(kImageTypes.begin(), kImageTypes.end(), mime) == kImageTypes.end()) {
    return {base::fail(std::string(kImageTypeText))};
  }
  if (auto checked = qa_check_image_bytes(response->body, mime); !checked) {
    return {base::fail(checked.error().message)};
  }
  // The login may have changed while the download ran; the image is then dropped instead of
  // reaching another account.
  if (auto same = download.same_login(); !same) return {base::fail(same.error().message)};
  return {QaImage{response->body, mime}};
}

}  // namespace

DownloadSlots::Slot::~Slot() {
  // A moved-from slot holds null and gives nothing back, so one take is counted down once.
  if (slots_ == nullptr) return;
  {
    std::lock_guard lock(slots_->mutex_);
    --slots_->running_;
  }
  // One release frees one place, so waking one waiter is enough. The mutex is already free, so the
  // woken thread need not wait for it here.
  slots_->freed_.notify_one();
}

DownloadSlots::Slot DownloadSlots::take() {
  std::unique_lock lock(mutex_);
  ++waiting_;
  // The condition is tested again after each wake-up, since another caller may have taken the
  // place first.
  freed_.wait(lock, [this] { return running_ < limit_; });
  --waiting_;
  ++running_;
  return Slot(*this);
}

std::size_t DownloadSlots::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

DownloadSlots& DownloadSlots::process_slots() {
  static DownloadSlots slots;
  return slots;
}

std::string qa_image_content_type(std::string_view header) {
  for (const char c : header) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return {};
  }
  // Without a ";" find gives npos and the whole value is kept. " Image/PNG; q=1" becomes
  // "image/png".
  std::string_view type = header.substr(0, header.find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  std::string lower(type);
  for (char& c : lower) c = base::ascii_lower(c);
  return lower;
}

base::Result<QaImage> qa_fetch_image(const QaImageDownload& download, DownloadSlots& slots) {
  // Held through the pauses too, so that a failing hub is not asked more.
  const DownloadSlots::Slot slot = slots.take();
  for (int number = 0; number < kAttempts; ++number) {
    Attempt outcome = attempt(download, number == kAttempts - 1);
    if (outcome.done) return std::move(*outcome.done);
    // With the default settings the pauses are 500 ms after attempt 0 and 1000 ms after attempt 1.
    std::this_thread::sleep_for(number == 0 ? download.settings.first_pause : download.settings.second_pause);
  }
  return base::fail(std::string(kImageNoAnswerText));
}

}  // namespace zelqa::knowledge

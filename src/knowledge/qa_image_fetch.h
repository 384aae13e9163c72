// The download of one answer image from the hub: at most 3 downloads at a
// time in the whole process, up to 3 attempts each (a failed connection and
// the statuses 404, 408, 429 and 5xx are tried again after a pause), no
// proxy and no redirects, and the body checked against its type before it
// is answered.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "knowledge/qa_image_store.h"

namespace zelqa::knowledge {

inline constexpr std::string_view kImageUnauthorizedText = "UNAUTHORIZED: 登录已过期，请重新登录后查看图片";
inline constexpr std::string_view kImageDeniedText =
    "IMAGE_DENIED: 图片链接已失效或访问被拒绝，请重新获取回答中的图片";
inline constexpr std::string_view kImageMissingText = "IMAGE_MISSING: 文献图片暂不可用，请稍后重新加载";
inline constexpr std::string_view kImageUnavailableText = "IMAGE_UNAVAILABLE: 图片服务暂不可用，请稍后重新加载";
inline constexpr std::string_view kImageNoAnswerText = "知识库响应超时或连接中断，请稍后重试";
inline constexpr std::string_view kImageReadBrokenText = "图片加载中断，请重试";

// The time limits of one attempt and the pauses before the retries.
struct QaImageSettings {
  std::chrono::milliseconds connect_timeout{12000};
  std::chrono::milliseconds total_timeout{60000};
  std::chrono::milliseconds first_pause{500};   // after attempt 0
  std::chrono::milliseconds second_pause{1000};  // after attempt 1
};

// A count of running downloads that lets `limit` run at once; a download
// waits while the count is full. The process has one (`process_slots`).
class DownloadSlots {
 public:
  explicit DownloadSlots(std::size_t limit = 3) : limit_(limit) {}
  DownloadSlots(const DownloadSlots&) = delete;
  DownloadSlots& operator=(const DownloadSlots&) = delete;

  // Held for one download; gives the slot back and wakes one waiter.
  class Slot {
   public:
    explicit Slot(DownloadSlots& slots) : slots_(&slots) {}
    Slot(Slot&& other) noexcept : slots_(std::exchange(other.slots_, nullptr)) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    Slot& operator=(Slot&&) = delete;
    ~Slot();

   private:
    DownloadSlots* slots_;
  };

  Slot take();
  // How many downloads wait for a slot now.
  std::size_t waiting() const;

  static DownloadSlots& process_slots();

 private:
  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::size_t running_ = 0;
  std::size_t waiting_ = 0;
  std::size_t limit_;
};

// What one download needs: the hub address and token of the access check,
// the request path (also the image's key in the store) and the same-login
// check of the call.
struct QaImageDownload {
  std::string hub;
  std::string token;
  std::string path;
  QaLoginCheck same_login;
  QaImageSettings settings;
};

// Downloads the image, or answers the one error text of its failure.
base::Result<QaImage> qa_fetch_image(const QaImageDownload& download,
                                     DownloadSlots& slots = DownloadSlots::process_slots());

// The type of a Content-Type value: up to its first ";", trimmed and in lower
// case; "" when the value holds anything but visible ASCII and tabs.
std::string qa_image_content_type(std::string_view header);

}  // namespace zelqa::knowledge

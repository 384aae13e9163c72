#include "toolserver/mcp_line_reader.h"

#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <thread>

#include "base/utf8.h"

namespace zelqa::toolserver {
namespace {

constexpr std::size_t kReadChunk = 64 * 1024;

}  // namespace

McpLineReader::McpLineReader(int fd, std::size_t max_line_bytes,
                             std::chrono::microseconds stay_awake)
    : fd_(fd), max_(max_line_bytes), stay_awake_(stay_awake) {}

ssize_t McpLineReader::read_awake(char* into, std::size_t size) {
  const auto until = std::chrono::steady_clock::now() + stay_awake_;
  for (;;) {
    // A read that does not wait: what is there, the end, or "nothing yet",
    // in one call and without a look before it.
    iovec buffer{.iov_base = into, .iov_len = size};
    const ssize_t got = ::preadv2(fd_, &buffer, 1, -1, RWF_NOWAIT);
    if (got >= 0) return got;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      // A descriptor that cannot be read so: look with poll instead.
      if (errno == EOPNOTSUPP || errno == EINVAL || errno == ESPIPE) break;
      return got;
    }
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::yield();
  }
  ssize_t got;
  do {
    wait_awake(until);
    got = ::read(fd_, into, size);
  } while (got < 0 && errno == EINTR);
  return got;
}

void McpLineReader::wait_awake(std::chrono::steady_clock::time_point until) const {
  for (;;) {
    pollfd ready{.fd = fd_, .events = POLLIN, .revents = 0};
    const int seen = ::poll(&ready, 1, 0);
    // Something to read, the end, or an error: the read says which.
    if (seen > 0 || (seen < 0 && errno != EINTR)) return;
    if (std::chrono::steady_clock::now() >= until) return;
    std::this_thread::yield();
  }
}

LineStatus McpLineReader::stop(LineStatus status) {
  stopped_ = true;
  final_ = status;
  pending_.clear();
  pending_.shrink_to_fit();
  return status;
}

bool McpLineReader::fill() {
  // Drop what was handed out before growing, so the buffer holds one line at most.
  if (start_ > 0) {
    pending_.erase(0, start_);
    start_ = 0;
  }
  // Never more of a line than decides it: the limit, a "\r" and the "\n".
  // What follows an over-long line is left unread.
  const std::size_t old_size = pending_.size();
  const std::size_t want = std::min(kReadChunk, max_ + 2 - old_size);
  // Grown without zero-filling: a start that clears a whole chunk it never
  // reads into costs an auxiliary mode a measurable share of its start-up.
  ssize_t got = 0;
  pending_.resize_and_overwrite(old_size + want, [&](char* data, std::size_t) {
    if (stay_awake_.count() > 0) {
      got = read_awake(data + old_size, want);
    } else {
      do {
        got = ::read(fd_, data + old_size, want);
      } while (got < 0 && errno == EINTR);
    }
    return old_size + static_cast<std::size_t>(got > 0 ? got : 0);
  });
  if (got > 0) return true;
  if (got == 0) eof_ = true; else failed_ = true;
  return false;
}

LineStatus McpLineReader::next(std::string& line) {
  line.clear();
  if (stopped_) return final_;
  for (;;) {
    const char* begin = pending_.data() + start_;
    const std::size_t available = pending_.size() - start_;
    const void* newline = std::memchr(begin + scanned_, '\n', available - scanned_);
    if (newline != nullptr || eof_) {
      if (newline == nullptr && available == 0) return stop(LineStatus::End);
      const std::size_t end = newline != nullptr
                                  ? static_cast<std::size_t>(static_cast<const char*>(newline) - begin)
                                  : available;
      std::string_view content(begin, end);
      if (newline != nullptr && content.ends_with('\r')) content.remove_suffix(1);
      if (content.size() > max_) return stop(LineStatus::TooLong);
      if (!base::is_valid_utf8(content)) return stop(LineStatus::NotUtf8);
      line.assign(content);
      start_ += newline != nullptr ? end + 1 : end;
      scanned_ = 0;
      return LineStatus::Line;
    }
    scanned_ = available;
    // Without a "\n" among more than the limit plus a possible "\r", the line
    // can only be too long: refuse it before reading any more of it.
    if (available > max_ + 1) return stop(LineStatus::TooLong);
    if (!fill() && failed_) return stop(LineStatus::ReadFailed);
  }
}

}  // namespace zelqa::toolserver

#include "os/child_output.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "base/utf8.h"
#include "os/pipe_io.h"

namespace zelqa::os {
namespace {

// Large reads keep a 65 MB output from taking thousands of system calls.
constexpr std::size_t kCappedReadChunk = 65536;

// Reads up to `cap` bytes; the error, if a read failed, comes with what was read.
struct CappedRead {
  std::string bytes;
  std::optional<base::Error> error;
};

CappedRead read_capped(int fd, std::size_t cap) {
  CappedRead result;
  while (result.bytes.size() < cap) {
    const std::size_t have = result.bytes.size();
    const std::size_t want = std::min(kCappedReadChunk, cap - have);
    result.bytes.resize(have + want);
    auto n = read_some(fd, std::span<char>(result.bytes.data() + have, want));
    result.bytes.resize(have + (n ? *n : 0));
    if (!n) {
      result.error = n.error();
      break;
    }
    if (*n == 0) break;
  }
  return result;
}

// Reads to the end of the stream and drops everything; whether there was any.
bool drain(int fd) {
  std::array<char, kCappedReadChunk> buffer;
  bool any = false;
  for (;;) {
    auto n = read_some(fd, buffer);
    if (!n || *n == 0) return any;
    any = true;
  }
}

// The splitting shared by both forwarders. `max_line` bounds a line; with
// `stop_when_unheard` a receiver that has gone ends the forwarding.
class LineSplitter {
 public:
  LineSplitter(Sender<std::string> lines, std::optional<std::size_t> max_line,
               bool stop_when_unheard)
      : lines_(std::move(lines)), max_line_(max_line), stop_when_unheard_(stop_when_unheard) {}

  bool forwarding() const { return forwarding_; }

  void feed(std::string_view bytes) {
    while (forwarding_ && !bytes.empty()) {
      const std::size_t feed_at = bytes.find('\n');
      if (feed_at == std::string_view::npos) {
        pending_.append(bytes);
        if (line_too_long_so_far()) stop();
        return;
      }
      pending_.append(bytes.substr(0, feed_at));
      bytes.remove_prefix(feed_at + 1);
      emit();
    }
  }

  // At the end of the stream: a last line without a line feed still counts.
  void finish() {
    if (forwarding_ && !pending_.empty()) emit();
    stop();
  }

  // After a read error: what was pending is no whole line.
  void abandon() { stop(); }

 private:
  // Without its line feed the line may still end in a carriage return that
  // the line end will remove, so one byte more is allowed until the feed comes.
  bool line_too_long_so_far() const {
    if (!max_line_) return false;
    if (pending_.size() <= *max_line_) return false;
    return pending_.size() > *max_line_ + 1 || pending_.back() != '\r';
  }

  void emit() {
    std::string line = std::move(pending_);
    pending_.clear();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (max_line_ && line.size() > *max_line_) return stop();
    if (!base::is_valid_utf8(line)) return stop();
    if (!lines_.send(std::move(line)) && stop_when_unheard_) stop();
  }

  void stop() {
    forwarding_ = false;
    pending_.clear();
    pending_.shrink_to_fit();
    lines_.close();
  }

  Sender<std::string> lines_;
  std::optional<std::size_t> max_line_;
  bool stop_when_unheard_;
  bool forwarding_ = true;
  std::string pending_;
};

void forward(UniqueFd pipe, LineSplitter splitter) {
  std::array<char, kLineReadBufferBytes> buffer;
  for (;;) {
    auto n = read_some(pipe.get(), buffer);
    if (!n) return splitter.abandon();
    if (*n == 0) break;
    splitter.feed(std::string_view(buffer.data(), *n));
    if (!splitter.forwarding()) {
      drain(pipe.get());
      break;
    }
  }
  splitter.finish();
}

}  // namespace

std::string read_capped_text(UniqueFd pipe, std::size_t cap) {
  CappedRead read = read_capped(pipe.get(), cap);
  pipe.reset();
  if (!base::is_valid_utf8(read.bytes)) return {};
  return std::move(read.bytes);
}

std::string read_capped_bytes(UniqueFd pipe, std::size_t cap) {
  return read_capped(pipe.get(), cap).bytes;
}

base::Result<std::string> read_capped_bytes(UniqueFd pipe, std::size_t cap,
                                            ReportReadErrors) {
  CappedRead read = read_capped(pipe.get(), cap);
  if (read.error) return std::unexpected(std::move(*read.error));
  return std::move(read.bytes);
}

base::Result<CappedOutput> read_capped_bytes_then_drain(UniqueFd pipe, std::size_t cap) {
  CappedRead read = read_capped(pipe.get(), cap);
  if (read.error) return std::unexpected(std::move(*read.error));
  CappedOutput output{.bytes = std::move(read.bytes)};
  if (output.bytes.size() == cap) output.more = drain(pipe.get());
  return output;
}

base::Result<void> write_all_then_close(UniqueFd pipe, std::string bytes) {
  auto written = write_all(pipe.get(), bytes);
  pipe.reset();
  return written;
}

void forward_lines(UniqueFd pipe, Sender<std::string> lines) {
  forward(std::move(pipe), LineSplitter(std::move(lines), std::nullopt, false));
}

void forward_lines_capped(UniqueFd pipe, Sender<std::string> lines) {
  forward(std::move(pipe), LineSplitter(std::move(lines), kMaxForwardedLineBytes, true));
}

void read_first_line(UniqueFd pipe, Sender<std::string> line) {
  std::string text;
  std::array<char, kLineReadBufferBytes> buffer;
  bool complete = false;
  bool failed = false;
  bool too_long = false;
  while (!complete) {
    auto n = read_some(pipe.get(), buffer);
    if (!n) {
      failed = true;
      break;
    }
    if (*n == 0) break;
    std::string_view bytes(buffer.data(), *n);
    const std::size_t feed_at = bytes.find('\n');
    if (feed_at != std::string_view::npos) {
      bytes = bytes.substr(0, feed_at + 1);
      complete = true;
    }
    text.append(bytes);
    if (text.size() > kMaxFirstLineBytes) {
      too_long = true;
      break;
    }
  }
  line.send(!too_long && base::is_valid_utf8(text) ? std::move(text) : std::string());
  line.close();
  if (!failed) drain(pipe.get());
}

void stdin_request_writer(UniqueFd pipe, Receiver<StdinRequest> requests) {
  while (auto request = requests.recv()) {
    auto written = write_all(pipe.get(), request->bytes);
    const bool failed = !written;
    request->reply.send(std::move(written));
    if (failed) break;
  }
  requests.close();
  pipe.reset();
}

}  // namespace zelqa::os

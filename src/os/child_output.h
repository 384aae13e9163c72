// Thread bodies that read a child's output pipes and feed its standard input.
//
// Each body runs on a thread of its own (see `start_on_thread`), so a child
// that writes much to one pipe never blocks on a pipe nobody reads. Each is
// given one pipe end and closes it when it finishes. The caller starts them
// right after spawning the child and collects their results once the child has
// ended; killing the child ends them.
#pragma once

#include <cstddef>
#include <future>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "os/child_channel.h"
#include "base/result.h"
#include "os/unique_fd.h"

namespace zelqa::os {

// The longest line `forward_lines_capped` passes on, without its line end.
inline constexpr std::size_t kMaxForwardedLineBytes = 8'388'608;
// The size of each read of the line forwarders and the first-line reader.
inline constexpr std::size_t kLineReadBufferBytes = 8192;
// A first line that grows past this without a line feed is not a line.
inline constexpr std::size_t kMaxFirstLineBytes = 1'048'576;

// Reads until the end of the stream or `cap` bytes, whichever comes first;
// the text, or the empty text when the bytes are not valid UTF-8. A read
// error ends the reading and keeps what was read. Callers pick a cap one byte
// above the most they accept: a result of the cap's length means too much.
std::string read_capped_text(UniqueFd pipe, std::size_t cap);

// As `read_capped_text` for bytes: no UTF-8 check, read errors ignored.
std::string read_capped_bytes(UniqueFd pipe, std::size_t cap);

struct ReportReadErrors {};
inline constexpr ReportReadErrors report_read_errors{};
// As above, but a read error is the result.
base::Result<std::string> read_capped_bytes(UniqueFd pipe, std::size_t cap,
                                            ReportReadErrors);

// What `read_capped_bytes_then_drain` took: the first `cap` bytes, and
// whether the child wrote more than that.
struct CappedOutput {
  std::string bytes;
  bool more = false;
};

// As the reporting form of `read_capped_bytes`, but past the cap the pipe is
// still read to its end and the bytes dropped, so a child that writes too
// much can still finish instead of blocking on a full pipe.
base::Result<CappedOutput> read_capped_bytes_then_drain(UniqueFd pipe, std::size_t cap);

// Writes the whole buffer to the child's standard input, then closes it so
// the child sees the end of its input.
base::Result<void> write_all_then_close(UniqueFd pipe, std::string bytes);

// Sends each line (line feed and a carriage return before it removed) on
// `lines`; a last line without a line feed is sent at the end of the stream.
// Forwarding stops at a read error or at a line that is not valid UTF-8;
// when nobody receives any more, lines are dropped. After forwarding stops
// for a bad line the pipe is still read to its end and the bytes dropped, so
// the child neither blocks on a full pipe nor dies of a broken one.
void forward_lines(UniqueFd pipe, Sender<std::string> lines);

// As `forward_lines`, but a line longer than `kMaxForwardedLineBytes` is not
// sent and ends the forwarding, as does a receiver that has gone; in both
// cases the rest of the output is drained as above. At most that many bytes
// of one line are held.
void forward_lines_capped(UniqueFd pipe, Sender<std::string> lines);

// Sends the first line with its line feed (or all there was, at the end of
// the stream) as one text on `line`: the empty text when it is not valid
// UTF-8 or longer than `kMaxFirstLineBytes`; after a read error, what was read
// before it. The rest of the output is read and dropped.
void read_first_line(UniqueFd pipe, Sender<std::string> line);

// One write for `stdin_request_writer` and where its outcome goes.
struct StdinRequest {
  std::string bytes;
  Sender<base::Result<void>> reply;
};

// Writes each request's whole buffer to the child's standard input and
// replies success or the write error. Stops after the first failed write or
// when every sender is gone; from then on senders find the channel closed.
void stdin_request_writer(UniqueFd pipe, Receiver<StdinRequest> requests);

// Runs `body` on a new thread; the future holds what it returns. Dropping the
// future does not wait (unlike std::async), so a caller that kills its child
// can give up on the reader.
template <class F>
auto start_on_thread(F body) -> std::future<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  std::promise<R> promise;
  auto future = promise.get_future();
  std::thread([body = std::move(body), promise = std::move(promise)]() mutable {
    if constexpr (std::is_void_v<R>) {
      body();
      promise.set_value();
    } else {
      promise.set_value(body());
    }
  }).detach();
  return future;
}

}  // namespace zelqa::os

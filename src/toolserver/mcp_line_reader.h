// Reads the newline-delimited messages of an MCP stdio endpoint from a file
// descriptor, refusing what the endpoint never serves: text that is not
// UTF-8 and lines longer than the endpoint's limit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace zelqa::toolserver {

// The longest line (terminator not counted) each MCP mode serves.
inline constexpr std::size_t kPlatformMcpMaxLineBytes = 262'144;
inline constexpr std::size_t kSshMcpMaxLineBytes = 8'388'608;

enum class LineStatus {
  Line,        // a line was read; every other status ends the reader for good
  End,         // end of input
  ReadFailed,  // the descriptor reported an error
  NotUtf8,     // the line is not well-formed UTF-8
  TooLong,     // the line is longer than the limit
};

class McpLineReader {
 public:
  // Reads `fd` (not owned). `max_line_bytes` is the longest line served.
  // With `stay_awake`, a read that finds nothing waiting first looks again,
  // yielding its processor, for that long before it sleeps in the read: a
  // client that writes its next line at once then needs no wake-up of this
  // thread.
  McpLineReader(int fd, std::size_t max_line_bytes,
                std::chrono::microseconds stay_awake = std::chrono::microseconds(0));

  // The next line, without its "\n" and a "\r" just before it; the last line
  // may lack its "\n". Once anything but Line is returned, the same status
  // comes back on every later call and nothing more is read.
  //
  // An over-long line is refused as soon as the limit and two bytes (room for
  // "\r\n") have arrived without a line end; no byte past them is read.
  LineStatus next(std::string& line);

 private:
  LineStatus stop(LineStatus status);
  bool fill();  // false at end of input or on a read error (see eof_, failed_)

  // A read of at most `size` bytes that looks for them, yielding the
  // processor, for up to `stay_awake_` before it sleeps in the read.
  ssize_t read_awake(char* into, std::size_t size);
  // Until `fd_` has something to say or `until` has passed.
  void wait_awake(std::chrono::steady_clock::time_point until) const;

  int fd_;
  std::size_t max_;
  std::chrono::microseconds stay_awake_;
  std::string pending_;  // bytes read; those from start_ on are not handed out yet
  std::size_t start_ = 0;
  std::size_t scanned_ = 0;  // bytes after start_ known to hold no "\n"
  bool eof_ = false;
  bool failed_ = false;
  bool stopped_ = false;
  LineStatus final_ = LineStatus::End;
};

}  // namespace zelqa::toolserver

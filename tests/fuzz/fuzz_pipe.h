// Readers that take a pipe get the input through a real one: a thread writes
// the bytes and closes its end, so the reader sees them as a child's output
// would arrive, in however many reads the pipe makes of them.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "fuzz_check.h"
#include "os/pipe_io.h"
#include "os/unique_fd.h"

namespace zelqa::fuzz {

// A file in memory holding `bytes`, read from its start: for readers that
// take a descriptor they read to its end.
inline int memory_file(const char* name, std::string_view bytes) {
  const int fd = memfd_create(name, MFD_CLOEXEC);
  ZELQA_FUZZ_CHECK(fd >= 0, "a memory file can be made");
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
    ZELQA_FUZZ_CHECK(put > 0, "the input can be written");
    done += static_cast<std::size_t>(put);
  }
  ZELQA_FUZZ_CHECK(lseek(fd, 0, SEEK_SET) == 0, "the file can be rewound");
  return fd;
}

// Calls `read` with the read end of a pipe that carries `bytes` and then ends.
// Bytes that fit the pipe are written before the reader starts; more are
// written by a thread meanwhile. A reader that stops early leaves the writer
// with an error, never a signal.
template <class Read>
void read_through_pipe(std::string_view bytes, Read&& read) {
  auto pipe = os::make_pipe();
  ZELQA_FUZZ_CHECK(pipe.has_value(), "a pipe can be made");
  const int capacity = ::fcntl(pipe->write_end.get(), F_GETPIPE_SZ);
  if (capacity > 0 && bytes.size() <= static_cast<std::size_t>(capacity)) {
    ZELQA_FUZZ_CHECK(os::write_all(pipe->write_end.get(), bytes).has_value(),
                     "the input fits the pipe");
    pipe->write_end.reset();
    std::forward<Read>(read)(std::move(pipe->read_end));
    return;
  }
  std::thread writer([end = std::move(pipe->write_end), text = std::string(bytes)]() mutable {
    static_cast<void>(os::write_all(end.get(), text));
    end.reset();
  });
  std::forward<Read>(read)(std::move(pipe->read_end));
  writer.join();
}

// The input split at line feeds as a line reader of child output forwards it:
// each line without its feed and one carriage return before it, a last line
// without a feed when it is not empty, and nothing from the first line that is
// not UTF-8 on.
inline std::vector<std::string> expected_forwarded_lines(std::string_view input) {
  std::vector<std::string> lines;
  while (!input.empty()) {
    const std::size_t feed = input.find('\n');
    std::string_view line = input.substr(0, feed);
    input.remove_prefix(feed == std::string_view::npos ? input.size() : feed + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!base::is_valid_utf8(line)) break;
    lines.emplace_back(line);
  }
  return lines;
}

}  // namespace zelqa::fuzz

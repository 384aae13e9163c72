// Pipes and the two blocking operations done on them: reading some bytes and
// writing a whole buffer.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "base/result.h"
#include "os/unique_fd.h"

namespace zelqa::os {

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

// Both ends are close-on-exec, so no child inherits them by accident.
base::Result<Pipe> make_pipe();

// Reads up to buffer.size() bytes; 0 means the end of the stream. Interrupted
// reads are retried.
base::Result<std::size_t> read_some(int fd, std::span<char> buffer);

// Writes every byte. A reader that has gone away is reported as an error; it
// never raises SIGPIPE in this process.
base::Result<void> write_all(int fd, std::string_view bytes);

}  // namespace zelqa::os

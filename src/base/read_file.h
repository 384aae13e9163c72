#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <limits>
#include <string>

#include "base/file_identity.h"

namespace zelqa::base {

// Where a read of a file stopped, so that each caller can say it in its own
// words: `error` is the errno of an open or read; for `kind` it is EISDIR
// for a folder and EINVAL for anything else that is not a regular file.
struct ReadFailure {
  enum class Step {
    open,       // the file could not be opened
    kind,       // not a regular file: nothing was read
    read,       // a read failed
    too_large,  // the file's size was over the limit before reading
    grew,       // more than the limit arrived while reading
  };
  Step step;
  int error = 0;
};

// The whole content of a regular file of at most `limit` bytes, and the
// identity of the file the bytes were read from. A FIFO, device or socket is
// refused without a byte read (opening and reading one could block for ever),
// and a file is never read past one byte over the limit, so a file growing
// while it is read cannot take the memory.
std::expected<std::string, ReadFailure> read_file_bounded(
    const std::filesystem::path& path, std::size_t limit, FileIdentity* identity = nullptr);

// The whole content of a regular file, or the errno of the failure (a missing
// file gives ENOENT, a folder EISDIR), so each caller decides what a missing
// file means for it. Anything else that is not a regular file gives EINVAL.
std::expected<std::string, int> read_whole_file(const std::filesystem::path& path);
// The same, and the identity of the file the bytes were read from.
std::expected<std::string, int> read_whole_file(const std::filesystem::path& path,
                                                FileIdentity& identity);

}  // namespace zelqa::base

#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "base/file_identity.h"

namespace zelqa::base {

// The whole content of a regular file, or the errno of the failure (a missing
// file gives ENOENT, a folder EISDIR), so each caller decides what a missing
// file means for it. Anything else that is not a regular file (a FIFO, a
// device, a socket) gives EINVAL without a byte read: opening and reading one
// could block for ever.
std::expected<std::string, int> read_whole_file(const std::filesystem::path& path);
// The same, and the identity of the file the bytes were read from.
std::expected<std::string, int> read_whole_file(const std::filesystem::path& path,
                                                FileIdentity& identity);

}  // namespace zelqa::base

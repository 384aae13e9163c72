// Reading a small stored file of the research records: at most a cap plus
// one byte, never following a link and never blocking on something that is
// not a regular file.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace zelqa::research::detail {

// The file's bytes, at most `cap` + 1 of them (more means the file is over
// the cap), or the errno of the failure: ENOENT when missing, ELOOP for a
// link, EINVAL for anything but a regular file.
std::expected<std::string, int> read_capped_file(const std::filesystem::path& path, std::size_t cap);

}  // namespace zelqa::research::detail

// Reading a small stored file of the research records: at most a cap plus
// one byte, never blocking on something that is not a regular file, and,
// unlike the base toolkit's bounded reader, never following a link: the
// records' folders are checked for links first, and a link put in place of
// the file since then must not be read through either.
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

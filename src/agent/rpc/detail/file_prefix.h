// The first bytes of a file whose readers only use it below a size limit, so
// that a file grown large is never read whole.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace zelqa::agent::rpc::detail {

// At most `max_bytes` bytes from the start of the file; nothing when it
// cannot be opened or read. Opened without blocking, so a FIFO reads empty
// instead of waiting for a writer.
std::optional<std::string> read_file_prefix(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace zelqa::agent::rpc::detail

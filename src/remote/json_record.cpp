/*
 * Serialises a value to one line of text and passes it to the atomic writer.
 */
#include "remote/json_record.h"

#include "base/atomic_file.h"

namespace zelqa::remote {

base::Result<void> write_json_atomic(const std::filesystem::path& path,
                                     const nlohmann::json& value) {
  // Bytes that are not UTF-8 become U+FFFD; the default error handler would throw.
  return base::write_file_atomically(
      path, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
      {.temporary_name =
           base::TemporaryName{.prefix = path.stem().string() + ".", .suffix = ".tmp"}});
}

}  // namespace zelqa::remote

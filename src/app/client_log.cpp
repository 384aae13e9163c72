#include "app/client_log.h"

#include <string>

#include "base/atomic_file.h"

namespace zelqa::app {

void client_log(const std::filesystem::path& logs_dir, std::string_view line) {
  // One write per entry, so entries from concurrent calls never interleave; the
  // text goes in as it is, line feeds included.
  std::string entry(line);
  entry += '\n';
  static_cast<void>(base::append_entry(logs_dir / kClientLogFileName, entry, {.mode = 0644}));
}

}  // namespace zelqa::app

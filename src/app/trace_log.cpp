#include "app/trace_log.h"

#include <string>

#include "base/atomic_file.h"

namespace zelqa::app {

void trace_log(const std::filesystem::path& logs_dir, std::string_view line) {
  // One write per line: appends from several threads never interleave inside a line.
  // Owner-only: the agent view's page loads bring the agent's secret address.
  std::string entry(line);
  entry += '\n';
  static_cast<void>(base::append_entry(logs_dir / kTraceLogFileName, entry, {.mode = 0600}));
}

}  // namespace zelqa::app

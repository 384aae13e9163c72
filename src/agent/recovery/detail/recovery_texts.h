// The texts of agent/server/, stored in the executable at build time
// (cmake/embed_texts.cmake writes their definitions).
#pragma once

#include <string_view>

namespace zelqa::agent::recovery::detail {

// recovery_job_status.py: reads one job's state on a server, never writes.
std::string_view recovery_job_status_script();

}  // namespace zelqa::agent::recovery::detail

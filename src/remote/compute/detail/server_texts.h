// The texts of remote/server/ that compute sends, stored in the executable
// at build time (cmake/embed_texts.cmake writes their definitions).
#pragma once

#include <string_view>

namespace zelqa::remote::compute::detail {

// user_runtime.sh with its download settings still as @NAME@ placeholders.
std::string_view user_runtime_template();
// environment.sh: the action dispatcher that follows the runtime text.
std::string_view environment_actions_text();
// metrics_probe.py.
std::string_view metrics_probe_text();
// task_status.py: the read-only status program of one runner task.
std::string_view task_status_text();

}  // namespace zelqa::remote::compute::detail

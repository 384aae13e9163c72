#include "remote/server_metrics.h"

#include "remote/detail/server_texts.h"

namespace zelqa::remote {

std::string metrics_command_text(const UserRuntimeSettings& settings) {
  // The quoted marker keeps the shell from expanding anything in the probe.
  return user_runtime_text(settings) + "\nzelqa_find_python || exit 1\n\"$ZELQA_PYTHON\" - <<'KAVREL_METRICS'\n" +
         std::string(detail::metrics_probe_text()) + "\nKAVREL_METRICS";
}

}  // namespace zelqa::remote

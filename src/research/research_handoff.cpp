#include "research/research_handoff.h"

namespace zelqa::research {

base::Result<nlohmann::json> research_handoff_run(const app::AppPaths&, const std::string&,
                                                  const nlohmann::json&) {
  return base::fail(std::string(kResearchUnavailableText));
}

}  // namespace zelqa::research

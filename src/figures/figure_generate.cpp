#include "figures/figure_generate.h"

namespace zelqa::figures {

// Bodies follow; until then every edit is refused.
base::Result<nlohmann::json> figure_generate_task(const agent::bridge::CompanyLlm&,
                                                  const nlohmann::json&, FigureCancelFlag,
                                                  const FigureSignedInUser&, const records::User&,
                                                  const FigureGenerateSettings&) {
  return base::fail("Cannot connect to model service");
}

}  // namespace zelqa::figures

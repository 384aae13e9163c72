#include "figures/figure_patch.h"

namespace zelqa::figures {

// Bodies follow; until then every edit is refused.
base::Result<nlohmann::json> figure_patch_task(const agent::bridge::CompanyLlm&,
                                               const nlohmann::json&, FigureCancelFlag,
                                               const FigurePatchSettings&) {
  return base::fail("模型连接失败");
}

}  // namespace zelqa::figures

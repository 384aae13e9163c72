/*
 * Refuses each workflow selection with one fixed text; neither the folder nor the payload is
 * looked at.
 */
#include "remote/workflow_plan.h"

#include <string>

namespace zelqa::remote {

base::Result<nlohmann::json> validate_workflow_plan(const std::filesystem::path&,
                                                    const nlohmann::json&) {
  return base::fail(std::string(kWorkflowGuardNotRunningText));
}

}  // namespace zelqa::remote

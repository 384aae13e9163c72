#include "platform/scheduling_nodes.h"

#include <string>

namespace zelqa::platform {

base::Result<nlohmann::json> platform_api_scheduling_nodes(std::string_view) {
  // No platform session is ever stored while the platform sign-in is not
  // built, so there is nobody to ask on behalf of.
  return base::fail(std::string(kPlatformSignedOutText));
}

}  // namespace zelqa::platform

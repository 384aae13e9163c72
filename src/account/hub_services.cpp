/*
 * Builds sign-in API URLs by plain joining: "status" becomes the hub address followed by
 * "/api/auth/status", with no slash added or checked.
 */
#include "account/hub_services.h"

namespace zelqa::account {

std::string hub_auth_url(std::string_view validated_hub, std::string_view path) {
  std::string url(validated_hub);
  url += kHubAuthApi;
  url += path;
  return url;
}

}  // namespace zelqa::account

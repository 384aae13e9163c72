// The hub's services as this program reaches them: every path below the hub
// address that the program requests, in one place. The hub itself is outside
// the program; what it answers is read by the client of each service.
#pragma once

#include <string>
#include <string_view>

namespace zelqa::account {

// The sign-in API lies below this path; its requests name only what follows.
inline constexpr std::string_view kHubAuthApi = "/api/auth/";

// Paths below kHubAuthApi.
inline constexpr std::string_view kHubStatusPath = "status";    // GET: auth_enabled
inline constexpr std::string_view kHubMePath = "me";            // GET with token: user; PATCH: profile
inline constexpr std::string_view kHubLoginPath = "login";      // POST username, password
inline constexpr std::string_view kHubLogoutPath = "logout";    // POST with token, {}
inline constexpr std::string_view kHubRefreshPath = "refresh";  // POST refresh_token, no token

// The administration console, opened in the browser.
inline constexpr std::string_view kHubAdminConsolePath = "/admin/";
// The models the account may use (GET with token).
inline constexpr std::string_view kHubModelsPath = "/api/llm/models";

// The URL of a sign-in API path below a validated hub address (which has no
// trailing "/").
std::string hub_auth_url(std::string_view validated_hub, std::string_view path);

}  // namespace zelqa::account

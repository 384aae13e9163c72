// The agent view's navigation filter: three loopback paths become events of
// the front end, the agent's own pages load, and every other link leaves the
// program for the system's browser, when it is a web link at all.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zelqa::agent::view {

// Where the filter's effects go: the front end's "event" and the system's
// default handler. Neither may block: the filter runs during the navigation.
struct DshNavigationActions {
  std::function<void(nlohmann::ordered_json payload)> emit;
  std::function<void(std::string_view url)> open_external;
};

// True lets the navigation go ahead.
bool dsh_navigation_filter(const std::string& url, const DshNavigationActions& actions);

}  // namespace zelqa::agent::view

/*
 * Builds a fresh JSON object on each call from the paths and versions passed in and the fixed
 * platform and runtime names, after leaving a line in the trace log.
 */
#include "app/app_info.h"

#include <string>

#include "app/trace_log.h"

namespace zelqa::app {

nlohmann::json app_info(const AppPaths& paths, std::string_view dsh_version, std::string_view version) {
  trace_log(paths.logs, "app_info called");
  // nlohmann::json keeps its keys in byte order.
  return nlohmann::json{
      {"dark", false},
      {"dshVersion", std::string(dsh_version)},
      {"paths", app_paths_json(paths)},
      {"platform", std::string(kAppPlatform)},
      {"runtime", std::string(kAppRuntime)},
      {"version", std::string(version)},
  };
}

}  // namespace zelqa::app

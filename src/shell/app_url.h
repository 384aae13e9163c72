// Where the embedded front-end files are served: "zelqa://app/<path>".
#pragma once

#include <string>
#include <string_view>

namespace zelqa::shell {

inline constexpr std::string_view kAppOrigin = "zelqa://app";

inline std::string app_url(std::string_view path) {
  return std::string(kAppOrigin) + "/" + std::string(path);
}

}  // namespace zelqa::shell

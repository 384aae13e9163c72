// Serves the embedded front-end files to the web views under
// "zelqa://app/<path>", straight from memory.
#pragma once

#include <webkit2/webkit2.h>

namespace zelqa::shell::gtk {

inline constexpr const char* kAppScheme = "zelqa";

// Registers the scheme on a web context and makes its pages secure contexts.
void register_app_scheme(WebKitWebContext* context);

}  // namespace zelqa::shell::gtk

// The user's language as this platform names it for programs: the first of
// LANGUAGE (a colon-separated list), LC_ALL, LC_MESSAGES and LANG that is set
// and not empty, as GLib and so the web engine read it for the pages'
// "navigator.language". Texts like "zh_CN.UTF-8", "en_GB" or "C".
#pragma once

#include <string>

namespace zelqa::os {

// Empty when none of the variables says anything.
std::string system_language();

}  // namespace zelqa::os

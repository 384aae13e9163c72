/*
 * Takes the first colon-separated item of each variable in turn: "de:en" gives "de", while ":en"
 * moves on to the next variable.
 */
#include "os/locale.h"

#include "os/environment.h"

namespace zelqa::os {

std::string system_language() {
  for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const auto value = get_env(name);
    if (!value || value->empty()) continue;
    const std::string first = value->substr(0, value->find(':'));
    if (!first.empty()) return first;
  }
  return {};
}

}  // namespace zelqa::os

/*
 * Prints one fixed notice to stderr and hands back 2.
 */
#include "base/unavailable.h"

#include <cstdio>

namespace zelqa::base {

int entry_not_available() {
  std::fputs("not available in this build\n", stderr);
  return 2;
}

}  // namespace zelqa::base

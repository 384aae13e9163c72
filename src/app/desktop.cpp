/*
 * Hands over to base::entry_not_available, whose result becomes the exit code.
 */
#include "app/desktop.h"

#include "base/unavailable.h"

namespace zelqa::app {

int run() { return base::entry_not_available(); }

}  // namespace zelqa::app

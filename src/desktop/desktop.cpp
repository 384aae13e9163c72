#include "desktop/desktop.h"

#include "base/unavailable.h"

namespace zelqa::desktop {

int run() { return base::entry_not_available(); }

}  // namespace zelqa::desktop

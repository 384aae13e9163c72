#include "figures/figure_command.h"

#include "base/unavailable.h"

namespace zelqa::figures {

int figure_command_main() { return base::entry_not_available(); }

}  // namespace zelqa::figures

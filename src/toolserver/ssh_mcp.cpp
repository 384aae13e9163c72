#include "toolserver/ssh_mcp.h"

#include "base/unavailable.h"

namespace zelqa::toolserver {

int run_ssh_mcp() { return base::entry_not_available(); }

}  // namespace zelqa::toolserver

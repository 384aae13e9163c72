#include "account/auth_check.h"

#include "base/unavailable.h"

namespace zelqa::account {

int auth_check_main() { return base::entry_not_available(); }

}  // namespace zelqa::account

#include "account/auth_serve.h"

#include "base/unavailable.h"

namespace zelqa::account {

int auth_serve_main() { return base::entry_not_available(); }

}  // namespace zelqa::account

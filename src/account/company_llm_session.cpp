#include "account/company_llm_session.h"

#include "base/unavailable.h"

namespace zelqa::account {

int company_llm_session_main() { return base::entry_not_available(); }

}  // namespace zelqa::account

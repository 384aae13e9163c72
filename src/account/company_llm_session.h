#pragma once

namespace zelqa::account {

// Entry of the run mode; returns the process's exit code.
int company_llm_session_main();

}  // namespace zelqa::account

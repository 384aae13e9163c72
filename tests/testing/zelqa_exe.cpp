/*
 * Hands out the executable path compiled in as ZELQA_TESTING_EXE.
 */
#include "testing/zelqa_exe.h"

namespace zelqa::testing {

std::string zelqa_exe() { return ZELQA_TESTING_EXE; }

}  // namespace zelqa::testing

// The built program, for the tests that run it. Only test programs linked with
// zelqa_testing_exe may call this: that library makes the build link the
// whole program before them, which the other tests do not wait for.
#pragma once

#include <string>

namespace zelqa::testing {

// The path of the built executable under test.
std::string zelqa_exe();

}  // namespace zelqa::testing

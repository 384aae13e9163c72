// How long a test waits for something that is meant to happen.
#pragma once

#include <chrono>

namespace zelqa::testing {

// The bound of a wait for an outcome (an answer, a child's line or exit, a
// file, a peer coming up). Only a hang reaches it: the whole suite loads the
// machine so heavily that a step taking milliseconds alone can take tens of
// seconds, so no wait guesses how fast the machine is. A wait that checks that
// something does NOT happen keeps its own short window. CTest's time-outs for
// the test programs stay above it.
inline constexpr std::chrono::seconds kHangLimit{120};

// A Node test file that a C++ test runs to its end: above the limit of one
// Node test (TEST_LIMIT in tests/testing/limits.mjs), so that the Node test
// reports its own hang.
inline constexpr std::chrono::seconds kNodeTestLimit{360};

}  // namespace zelqa::testing

// Where the tests find the child_behaviour helper program: beside the test
// binaries, in the build's tests/peers folder.
#pragma once

#include <filesystem>
#include <string>

#include "testing/run_process.h"

namespace zelqa::testing {

inline std::string child_behaviour_path() { return test_bin_dir() + "/peers/child_behaviour"; }

}  // namespace zelqa::testing

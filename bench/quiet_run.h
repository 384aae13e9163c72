// Running a program as a benchmark's baseline, without its input or output.
#pragma once

#include <string>
#include <vector>

#include "os/process.h"

namespace zelqa::bench {

// Runs a program to its end with no input or output; false when it failed.
inline bool run_quiet(const std::vector<std::string>& argv) {
  os::SpawnOptions options;
  options.argv = argv;
  auto child = os::spawn(options);
  if (!child) return false;
  auto status = child->wait();
  return status && status->success();
}

}  // namespace zelqa::bench

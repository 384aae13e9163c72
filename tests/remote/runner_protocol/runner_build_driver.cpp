// Builds the runner in a process of its own with the Node given and prints
// {"sha256", "compressed"}: a second build for the test of determinism.
#include <cstdio>
#include <nlohmann/json.hpp>

#include "remote/compute/workflow_runner_builder.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: runner_build_driver NODE\n");
    return 2;
  }
  const auto build = zelqa::remote::compute::build_workflow_runner(argv[1]);
  if (!build) {
    std::fprintf(stderr, "%s\n", build.error().message.c_str());
    return 1;
  }
  const nlohmann::json out = {{"sha256", build->sha256}, {"compressed", build->compressed}};
  std::fputs(out.dump().c_str(), stdout);
  return 0;
}

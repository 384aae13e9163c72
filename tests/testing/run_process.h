// Runs a program to its end for a test: feeds standard input, collects both
// outputs, and kills it when it outlives the time limit.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/wait_limit.h"

namespace zelqa::testing {

struct ProcessRun {
  std::string stdout_text;
  std::string stderr_text;
  int exit_code = -1;       // -1 when it ended by a signal
  int signal = 0;           // the signal that ended it, or 0
  bool timed_out = false;
};

struct ProcessOptions {
  std::string stdin_text;
  // Variables set (value) or removed (nullopt) on top of this process's environment.
  std::map<std::string, std::optional<std::string>> env;
  std::chrono::milliseconds timeout = kHangLimit;
};

ProcessRun run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// The first "node" on PATH (Debian's Node), for tests and benchmarks that run
// Node scripts as the program does.
std::string node_on_path();

// The folder where the build installs the program's runtimes (Node, the agent
// shell, the SSH client script), which is where it puts the executable; found
// without building the executable (see testing/zelqa_exe.h for that).
std::string runtime_dir();
// A file of the source tree.
std::string source_path(const std::string& relative);
// The build folder of the tests ("<build>/tests"), where test programs live.
std::string test_bin_dir();

}  // namespace zelqa::testing

// The texts of the workflow runner and of the scripts that install and call
// it, stored in the executable at build time (cmake/embed_texts.cmake writes
// their definitions from the list in remote/compute/CMakeLists.txt).
#pragma once

#include <span>
#include <string_view>

namespace zelqa::remote::compute::detail {

struct NamedText {
  std::string_view name;
  std::string_view text;
};

// Every text of the runner by the name the builder knows it, in the order
// the list gives: the modules by their module names ("analysis_archive",
// "user_runtime", ...), "workflow_runner" (the main runner), "DEPENDENCIES"
// (the steps' requirements, JSON) and "workflow_adapter" when it exists.
std::span<const NamedText> workflow_runner_texts();

// runner_request.py: the Python side of a request script, after its
// assignment lines.
std::string_view runner_request_program();
// runner_install.py: the Python side of the install script, after its
// assignment lines.
std::string_view runner_install_program();

}  // namespace zelqa::remote::compute::detail

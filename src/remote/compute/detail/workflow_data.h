// The workflow catalogue and bundle as the build made them from
// ../workflows/ (make_bundle.py writes the definitions, which the
// assembler fills with the two files' bytes).
#pragma once

#include <string_view>

namespace zelqa::remote::compute::detail {

// The stored catalogue: UTF-8 JSON text with two-space indentation.
std::string_view embedded_workflow_catalog();
// The bundle: the bytes of a zip archive.
std::string_view embedded_workflow_bundle();

}  // namespace zelqa::remote::compute::detail

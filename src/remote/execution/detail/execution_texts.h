// The texts of remote/server/ that the durable executions send, stored in the
// executable at build time (cmake/embed_texts.cmake writes their definitions).
#pragma once

#include <string_view>

namespace zelqa::remote::execution::detail {

// execution_archive.py.
std::string_view execution_archive_text();
// execution_request.sh: a durable execution's request, after its assignments.
std::string_view execution_request_script();

}  // namespace zelqa::remote::execution::detail

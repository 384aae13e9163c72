// The texts of remote/server/ that the durable executions send, stored in the
// executable at build time (cmake/embed_texts.cmake writes their definitions).
#pragma once

#include <string_view>

namespace zelqa::remote::execution::detail {

// execution_archive.py.
std::string_view execution_archive_text();
// execution_request.sh: a durable execution's request, after its assignments.
std::string_view execution_request_script();
// execution_request_launcher.sh: the opening of a request, after its
// assignments, that runs the script it carries or the server's kept copy.
std::string_view execution_request_launcher();

}  // namespace zelqa::remote::execution::detail

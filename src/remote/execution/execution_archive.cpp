#include "remote/execution/execution_archive.h"

#include "remote/compute/detail/server_texts.h"

namespace zelqa::remote::execution {

std::string_view execution_archive_program() { return compute::detail::execution_archive_text(); }

}  // namespace zelqa::remote::execution

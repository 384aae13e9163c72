/*
 * Gives the rest of the program one accessor to the embedded archive program's text.
 */
#include "remote/execution/execution_archive.h"

#include "remote/execution/detail/execution_texts.h"

namespace zelqa::remote::execution {

std::string_view execution_archive_program() { return detail::execution_archive_text(); }

}  // namespace zelqa::remote::execution

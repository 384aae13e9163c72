/*
 * Hands out the text from server_texts.h as a view.
 */
#include "remote/execution_archive.h"

#include "remote/detail/server_texts.h"

namespace zelqa::remote {

std::string_view execution_archive_program() { return detail::execution_archive_text(); }

}  // namespace zelqa::remote

// How every failure of a figure action reaches the user: in the request's
// language (English or Chinese), through one table of the failure texts the
// figure code can meet and the text shown for each.
#pragma once

#include <string>
#include <string_view>

namespace zelqa::figures {

// The text to show for `failure`: "FIGURE_CANCELLED" as it is, any
// "UNAUTHORIZED:" text as the sign-in-changed message, a text of the table in
// the user's language, and otherwise the text itself, or a general message
// when it is in the other language.
std::string figure_error_text(std::string_view failure, bool english);

// The English text for an English request, the Chinese one otherwise.
std::string localize_message(bool english, std::string_view chinese, std::string_view english_text);

}  // namespace zelqa::figures

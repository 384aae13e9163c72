// What the user answered to "is this a standalone server or a cluster login
// node?". The agent may save a placement only on the user's plain answer, so
// the reading fails safe: it knows a short list of words, and a reply with
// any other (a negation, a question, a doubt, a condition, anything else) or
// naming both types says nothing.
#pragma once

#include <optional>
#include <string_view>

namespace zelqa::remote::compute {

// "standalone" or "cluster" when `reply` plainly names that type, else nothing.
std::optional<std::string_view> placement_answer(std::string_view reply);

}  // namespace zelqa::remote::compute

#pragma once

#include <string_view>

namespace zelqa::base {

// Whether two secrets are equal, in a time that depends only on their
// lengths: a caller guessing a token learns nothing from how long a wrong
// guess took. The length is not secret; texts of different lengths are
// unequal at once.
bool constant_time_equal(std::string_view a, std::string_view b) noexcept;

}  // namespace zelqa::base

// Writes bytes to a descriptor whole, through short writes and interruptions.
#pragma once

#include <string_view>

namespace zelqa::toolserver::detail {

// False when the descriptor refuses the bytes (a closed pipe, a full disk).
bool write_all(int fd, std::string_view bytes);

}  // namespace zelqa::toolserver::detail

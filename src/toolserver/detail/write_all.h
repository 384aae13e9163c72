// Writes bytes to a descriptor whole, through short writes and interruptions.
#pragma once

#include <span>
#include <string_view>

namespace zelqa::toolserver::detail {

// False when the descriptor refuses the bytes (a closed pipe, a full disk).
bool write_all(int fd, std::string_view bytes);
// The pieces one after the other, in as few calls as the descriptor allows.
bool write_all(int fd, std::span<const std::string_view> pieces);

}  // namespace zelqa::toolserver::detail

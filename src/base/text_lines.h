// Text cut into lines the way people's files are written: "\n" or "\r\n" ends
// a line (a "\r" before "\n" belongs to the break), a last line without a line
// end counts, and a line end at the very end starts no further line.
#pragma once

#include <string_view>
#include <vector>

namespace zelqa::base {

std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace zelqa::base

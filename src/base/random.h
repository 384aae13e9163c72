#pragma once

#include <cstddef>

namespace zelqa::base {

// Fills the buffer from the kernel's entropy source (getrandom). Without one
// nothing random can be made safely, so a failure is a fatal error.
void fill_random(void* buffer, std::size_t size);

}  // namespace zelqa::base

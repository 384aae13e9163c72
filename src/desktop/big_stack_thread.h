// Runs one task on a thread with a stack of a chosen size and waits for it.
// std::thread cannot set a stack size, so this uses POSIX thread attributes.
#pragma once

#include <cstddef>
#include <functional>

#include "base/result.h"

namespace zelqa::desktop {

inline constexpr std::size_t kContextStackSize = 8 * 1024 * 1024;

// Fails with the system's text when the thread cannot be created.
base::Result<void> run_on_thread_with_stack(std::size_t stack_size, std::move_only_function<void()> task);

}  // namespace zelqa::desktop

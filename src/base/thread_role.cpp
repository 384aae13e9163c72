/*
 * Keeps one flag per thread that says whether it is the window thread, and ends the process when a
 * blocking call finds it set.
 */
#include "base/thread_role.h"

#include "base/result.h"

namespace zelqa::base {
namespace {

// A new thread starts unmarked.
thread_local bool window_thread = false;

}  // namespace

void mark_window_thread(bool is_window_thread) { window_thread = is_window_thread; }

bool is_window_thread() { return window_thread; }

void assert_not_window_thread(std::source_location where) {
  if (window_thread) {
    assertion_failed("!is_window_thread()", "this blocks and must not run on the window thread",
                     where.file_name(), static_cast<int>(where.line()));
  }
}

}  // namespace zelqa::base

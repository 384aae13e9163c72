// The window thread runs the event loop that keeps every window responsive, so
// nothing that waits for a child, a lock, the disk or the network may run on
// it. The window shell marks its thread while the loop serves windows; every
// blocking primitive, in this module and the ones below the shell that cannot
// see the shell, starts with `assert_not_window_thread()`.
#pragma once

#include <source_location>

namespace zelqa::base {

// Marks the calling thread as the window thread, or clears the mark.
void mark_window_thread(bool is_window_thread);
bool is_window_thread();

// Ends the process with the caller's place when called on the window thread: a
// wait there freezes every window, which is a bug, never an input. One read
// of a thread-local flag, so it stays on in every build.
void assert_not_window_thread(std::source_location where = std::source_location::current());

// Marks the calling thread as the window thread for the life of the scope.
class WindowThreadScope {
 public:
  WindowThreadScope() { mark_window_thread(true); }
  ~WindowThreadScope() { mark_window_thread(false); }
  WindowThreadScope(const WindowThreadScope&) = delete;
  WindowThreadScope& operator=(const WindowThreadScope&) = delete;
};

}  // namespace zelqa::base

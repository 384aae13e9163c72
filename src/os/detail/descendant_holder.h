// The holder: a small process between this process and a child program, for
// children whose whole tree must end with them. It marks itself a child
// subreaper, so everything the program starts stays below it even when the
// intermediate processes end or move to a session of their own. When the
// program ends, the holder kills what is left below it and ends with the
// program's own status; when this process dies (also by SIGKILL, which leaves
// no chance to clean up here), the holder is told by its parent-death signal
// and kills the whole tree before it goes.
#pragma once

#include <signal.h>
#include <sys/types.h>

namespace zelqa::os::detail {

// Sent to a holder, it kills the whole tree below it and then itself. The
// program's own signals (SIGTERM, SIGINT, SIGQUIT) are passed on instead.
inline constexpr int kHolderEndTree = SIGUSR2;

// In a forked child, right after the fork: makes this process the holder and
// forks the program's process. Returns only in the program's process, whose
// parent is the holder and which goes on to exec; the holder itself never
// returns. `parent` is this process as the parent knew it; `error_pipe` is
// where a failure before the program's exec is reported.
// Async-signal-safe.
void become_holder(pid_t parent, int error_pipe) noexcept;

}  // namespace zelqa::os::detail

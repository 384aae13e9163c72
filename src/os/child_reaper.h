// Orphaned descendants come back to this process and are reaped here.
//
// The application makes itself a child subreaper: when a child started by
// `spawn` ends before its own children, those grandchildren are re-parented
// to this process instead of to init, so a kill-on-close job or a tree kill
// can still find them, and their exit is reaped rather than left as zombies.
//
// Only processes that came from this module's children are reaped (members of
// a process group that `spawn` created, or processes a job or tree kill
// ended): children that other code in this process started (GLib, WebKit)
// keep their exit status for their own waitpid.
#pragma once

namespace zelqa::os {

// Marks this process as a child subreaper and starts the orphan reaper.
// Idempotent; `spawn` calls it before the first child starts.
void become_child_subreaper();

// Reaps every ended orphan now instead of at the reaper's next pass.
void reap_orphans_now();

}  // namespace zelqa::os

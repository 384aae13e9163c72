// The stops that keep the desktop's children and connections from outliving
// it: when the main window is destroyed, and again (with the company-model
// bridge and the single-instance lock) when the event loop has ended.
#pragma once

#include <string>

#include "agent/recovery/wake_channel.h"
#include "desktop/service_stops.h"
#include "desktop/session_cell.h"
#include "shell/shell_types.h"

namespace zelqa::desktop {

// The window-event listener: for window "main" only, focus wakes the
// recovery watcher through `recovery_wake` (without waiting) and destruction
// stops the remote link, the education service and (once `session` holds the
// account session) the agent shell, in that order.
void main_window_events(ServiceStops& stops, const SessionCell& session,
                        agent::recovery::WakeChannel& recovery_wake, const std::string& window_label,
                        shell::WindowEvent event);

// The run-event handler for the end of the event loop: the remote link, the
// agent shell (once `session` holds the account session), the company-model
// bridge, the education service, then the single-instance lock. A restart
// starts the new copy only after this.
void run_event_handler(ServiceStops& stops, const SessionCell& session);

// Both listeners fence every stop: a stop that throws is passed over and the
// next one still runs, and the lock is always released, last.

}  // namespace zelqa::desktop
